-- Puts a live job back to Pending (retry, reschedule, requeue), only while its document is still the
-- text the caller read and, when the caller names its claim, only while the claim is still the
-- caller's. Every check runs before the first write.
-- KEYS: 1 job:{id}  2 jobs:status:{prev}  3 jobs:status:0  4 queue:{q}:pending  5 debounce index or ""
--       6 exec_claim:{id}  7 exec_claims:by_time  8 jobs:cancel_requested
--       9.. the keys of the delivery backlog moves
-- ARGV: 1 id  2 document read  3 new document  4 pending score  5 created_at  6 "1" drops the claim
--       7 fence owner or ""  8 fence epoch or ""  9 "1" drops the cancel request
--       10.. the delivery backlog moves (lib_writes)
local refused = read_refusal(KEYS[1], KEYS[6], ARGV[2], ARGV[7], ARGV[8])
if refused then return refused end
local id = ARGV[1]
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SREM', KEYS[2], id)
redis.call('SADD', KEYS[3], id)
redis.call('ZADD', KEYS[4], ARGV[4], id)
if KEYS[5] ~= '' then redis.call('ZADD', KEYS[5], ARGV[5], id) end
if ARGV[6] == '1' then
  redis.call('DEL', KEYS[6])
  redis.call('ZREM', KEYS[7], id)
end
if ARGV[9] == '1' then redis.call('SREM', KEYS[8], id) end
apply_writes(KEYS, ARGV, 9, 10)
return 'ok'
