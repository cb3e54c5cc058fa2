-- Puts the entries of a queue's shared pending index that no namespace's own index holds into their
-- namespace's index, with the shared index's score. A process of a build from before those indexes (an
-- application server or a worker not yet upgraded, during a rolling upgrade) enqueues, retries, hands
-- back and recovers jobs into the shared index alone, which this build's takes do not read. The
-- namespaces whose indexes have been seen are kept in a set, so finding such entries is one ZDIFF of the
-- shared index against their indexes, whatever the backlog; only the entries it returns are read.
-- An entry whose document is gone leaves the shared index, as a take drops it; one whose document does
-- not read is left as it is.
-- KEYS: 1 queue:{q}:pending  2 pending_ns_names (the key parts of the namespaces seen: '-', or
--       "{length}:{namespace}")
-- ARGV: 1 the job key prefix (job:)  2 what every namespace index key starts with (pending_ns:)
--       3 the queue  4 the most entries this call looks at
-- Returns { entries indexed, 1 when entries may be left for another call }.
local shared, names = KEYS[1], KEYS[2]
local job_prefix, index_prefix, queue = ARGV[1], ARGV[2], ARGV[3]
local limit = tonumber(ARGV[4])
local function index_key(part) return index_prefix .. part .. ':' .. queue end

local known = {}
local indexes = {}
for _, part in ipairs(redis.call('SMEMBERS', names)) do
  known[part] = true
  indexes[#indexes + 1] = index_key(part)
end
local stray
if #indexes == 0 then
  stray = redis.call('ZRANGE', shared, 0, limit - 1, 'WITHSCORES')
else
  local args = { 'ZDIFF', #indexes + 1, shared }
  for _, key in ipairs(indexes) do args[#args + 1] = key end
  args[#args + 1] = 'WITHSCORES'
  stray = redis.call(unpack(args))
end

-- The indexes of namespaces first seen in this call: the entries the ZDIFF returned that they hold
-- need no read.
local added = {}
local indexed, looked = 0, 0
for i = 1, #stray, 2 do
  if looked == limit then return { indexed, 1 } end
  looked = looked + 1
  local id, score = stray[i], stray[i + 1]
  local held = false
  for _, key in ipairs(added) do
    if redis.call('ZSCORE', key, id) then
      held = true
      break
    end
  end
  if not held then
    local part = pending_namespace_part(job_prefix .. id)
    if part == false then
      redis.call('ZREM', shared, id)
    elseif part then
      -- An entry of a namespace not seen before may be in its index already.
      indexed = indexed + redis.call('ZADD', index_key(part), score, id)
      if not known[part] then
        known[part] = true
        redis.call('SADD', names, part)
        added[#added + 1] = index_key(part)
      end
    end
  end
end
return { indexed, (#indexes == 0 and looked == limit) and 1 or 0 }
