-- Stores a new job under a unique key unless a live Pending or Running job holds it (then replies
-- that job's document and writes nothing).
-- KEYS: 1 pointer  2 job:{id}  3 jobs:status:0  4 queue:{q}:pending  5 jobs:by_queue:{q}
--       6 jobs:by_task:{t}  7 jobs:all  8 the namespace's pending index
--       [9 sub:{topic}:{name}:pending of a delivery job]  [then the debounce index]
-- ARGV: 1 id  2 document  3 pending score  4 created_at  5 dependency count  6 job key prefix
--       7 "Pending"  8 "Running"  9 KEYS index of the debounce index or 0  10.. dependency triples
local holder = redis.call('GET', KEYS[1])
if holder then
  local doc = redis.call('GET', ARGV[6] .. holder)
  if doc then
    local ok, job = pcall(cjson.decode, doc)
    if ok and type(job) == 'table' and (job.status == ARGV[7] or job.status == ARGV[8]) then return doc end
  end
end
local id = ARGV[1]
redis.call('SET', KEYS[2], ARGV[2])
redis.call('SADD', KEYS[3], id)
redis.call('ZADD', KEYS[4], ARGV[3], id)
redis.call('ZADD', KEYS[8], ARGV[3], id)
redis.call('SADD', KEYS[5], id)
redis.call('SADD', KEYS[6], id)
redis.call('ZADD', KEYS[7], -tonumber(ARGV[4]), id)
redis.call('SET', KEYS[1], id)
-- KEYS[9] is the delivery backlog, or the debounce index when there is none (ZADD twice is harmless).
if KEYS[9] then redis.call('ZADD', KEYS[9], ARGV[4], id) end
local d = tonumber(ARGV[9])
if d > 0 then redis.call('ZADD', KEYS[d], ARGV[4], id) end
for i = 1, tonumber(ARGV[5]) do
  local at = 10 + 3 * (i - 1)
  redis.call('SADD', ARGV[at], ARGV[at + 1])
  redis.call('SADD', ARGV[at + 2], id)
end
return nil
