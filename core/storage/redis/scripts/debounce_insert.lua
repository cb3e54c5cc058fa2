-- Stores a new debounced job unless an unclaimed Pending job of the key appeared (then replies its
-- document) or the queue's Pending cap is reached (then replies {pending}). Reads all before writing.
-- KEYS: 1 debounce index  2 job:{id}  3 jobs:status:0  4 queue:{q}:pending  5 jobs:by_queue:{q}
--       6 jobs:by_task:{t}  7 jobs:all  8 the namespace's pending index
--       [9 sub:{topic}:{name}:pending of a delivery job]
-- ARGV: 1 job key prefix  2 claim key prefix  3 "Pending"  4 scan limit  5 id  6 document
--       7 pending score  8 created_at  9 dependency count  10 max_pending or -1  11.. dependency triples
local ids = redis.call('ZRANGE', KEYS[1], 0, tonumber(ARGV[4]) - 1)
local stale = {}
for _, id in ipairs(ids) do
  local doc = redis.call('GET', ARGV[1] .. id)
  if not doc then
    stale[#stale + 1] = id
  else
    local ok, job = pcall(cjson.decode, doc)
    if not ok or type(job) ~= 'table' or job.status ~= ARGV[3] then
      stale[#stale + 1] = id
    elseif redis.call('EXISTS', ARGV[2] .. id) == 0 then
      return doc
    end
  end
end
local cap = tonumber(ARGV[10])
if cap >= 0 then
  local pending = redis.call('SINTERCARD', 2, KEYS[5], KEYS[3])
  if pending + 1 > cap then return {pending} end
end
for _, id in ipairs(stale) do redis.call('ZREM', KEYS[1], id) end
local id = ARGV[5]
redis.call('SET', KEYS[2], ARGV[6])
redis.call('SADD', KEYS[3], id)
redis.call('ZADD', KEYS[4], ARGV[7], id)
redis.call('ZADD', KEYS[8], ARGV[7], id)
redis.call('SADD', KEYS[5], id)
redis.call('SADD', KEYS[6], id)
redis.call('ZADD', KEYS[7], -tonumber(ARGV[8]), id)
redis.call('ZADD', KEYS[1], ARGV[8], id)
if KEYS[9] then redis.call('ZADD', KEYS[9], ARGV[8], id) end
for i = 1, tonumber(ARGV[9]) do
  local at = 11 + 3 * (i - 1)
  redis.call('SADD', ARGV[at], ARGV[at + 1])
  redis.call('SADD', ARGV[at + 2], id)
end
return nil
