-- Looks at one slice of a queue's shared pending index (a ZSCAN step) and puts each entry that no
-- namespace's own index holds into its namespace's index, with the shared index's score. A process
-- of a build from before those indexes (an application server or a worker not yet upgraded, during
-- a rolling upgrade) enqueues, retries, hands back and recovers jobs into the shared index alone,
-- which this build's takes do not read. The caller keeps the cursor from call to call, so a walk of
-- the whole index is spread over calls that each look at about `count` entries, whatever the
-- backlog.
-- Also answers whether the shared index holds as many entries as the indexes of the namespaces
-- seen so far together (each ZCARD is O(1)): this build's writes keep the two in step, so with
-- nothing written by an earlier build, and every namespace met once by the walk, they agree and the
-- caller looks no further in that reap. Agreeing counts prove nothing (an earlier build's take
-- leaves its entry in the namespace's index), so the walk goes on a slice a reap regardless.
-- An entry whose document is gone leaves the shared index, as a take drops it; one whose document
-- does not read is left as it is.
-- KEYS: 1 queue:{q}:pending  2 pending_ns_names (the key parts of the namespaces seen: '-', or
--       "{length}:{namespace}")
-- ARGV: 1 the job key prefix (job:)  2 what every namespace index key starts with (pending_ns:)
--       3 the queue  4 the ZSCAN cursor ("0" to start a walk)  5 the ZSCAN count  6 the key part of
--       the caller's namespace, seen from the first call on: its jobs may be taken before the walk
--       meets one
-- Returns { entries indexed, the next cursor ("0" when the walk is over), 1 when the counts differ }.
local shared, names = KEYS[1], KEYS[2]
local job_prefix, index_prefix, queue = ARGV[1], ARGV[2], ARGV[3]
local function index_key(part) return index_prefix .. part .. ':' .. queue end
-- Up to this many namespaces, an entry is looked up in each of their indexes (a ZSCORE each); with
-- more, its document's namespace is read and only that index looked in.
local LOOKUPS = 8

local known = {}
local indexes = {}
for _, part in ipairs(redis.call('SMEMBERS', names)) do
  known[part] = true
  indexes[#indexes + 1] = index_key(part)
end
if not known[ARGV[6]] then
  known[ARGV[6]] = true
  redis.call('SADD', names, ARGV[6])
  indexes[#indexes + 1] = index_key(ARGV[6])
end

local scanned = redis.call('ZSCAN', shared, ARGV[4], 'COUNT', ARGV[5])
local entries = scanned[2]
local indexed = 0
for i = 1, #entries, 2 do
  local id, score = entries[i], entries[i + 1]
  local held, part, read = false, nil, false
  if #indexes <= LOOKUPS then
    for _, key in ipairs(indexes) do
      if redis.call('ZSCORE', key, id) then
        held = true
        break
      end
    end
  else
    part, read = pending_namespace_part(job_prefix .. id), true
    held = part and known[part] and redis.call('ZSCORE', index_key(part), id) ~= false or false
  end
  if not held then
    if not read then part = pending_namespace_part(job_prefix .. id) end
    if part == false then
      redis.call('ZREM', shared, id)
    elseif part then
      indexed = indexed + redis.call('ZADD', index_key(part), score, id)
      if not known[part] then
        known[part] = true
        redis.call('SADD', names, part)
        indexes[#indexes + 1] = index_key(part)
      end
    end
  end
end

local held_total = 0
for _, key in ipairs(indexes) do held_total = held_total + redis.call('ZCARD', key) end
local differ = redis.call('ZCARD', shared) ~= held_total and 1 or 0
return { indexed, scanned[1], differ }
