-- Moves a job from its live keys to the archive, but only while its document is still the text the
-- caller read (so a job claimed, changed or ended meanwhile is never archived from a stale read) and,
-- when the caller names its claim (owner or epoch), only while any claim is still the caller's. Every check runs
-- before the first write.
-- KEYS: 1 job:{id}  2 jobs:status:{prev}  3 jobs:by_queue:{q}  4 jobs:by_task:{t}  5 jobs:all
--       6 queue:{q}:pending  7 debounce index or ""  8 job_steps:{id}  9 exec_claim:{id}
--       10 exec_claims:by_time  11 archived:{id}  12 archived:status:{final}  13 archived:by_queue:{q}
--       14 archived:all  15 archived:expiry  16 jobs:cancel_requested  17 unique pointer or ""
--       18 dlq:{entry} or ""  19 dlq:all  20.. the keys of the delivery backlog moves
-- ARGV: 1 id  2 document read  3 final document  4 previous status code  5 archive score
--       6 expiry score or ""  7 fence owner or ""  8 fence epoch or ""  9 "1" drops the cancel request
--       10 dead-letter document or ""  11 dead-letter score  12 dead-letter id
--       13.. the delivery backlog moves (lib_writes)
local current = redis.call('GET', KEYS[1])
if not current then return 'gone' end
if current ~= ARGV[2] then return 'changed' end
if ARGV[7] ~= '' or ARGV[8] ~= '' then
  local claim = redis.call('GET', KEYS[9])
  if claim and not claim_matches(claim, ARGV[7], ARGV[8]) then return 'claim_lost' end
end
local id = ARGV[1]
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], id)
redis.call('SREM', KEYS[3], id)
redis.call('SREM', KEYS[4], id)
redis.call('ZREM', KEYS[5], id)
redis.call('ZREM', KEYS[6], id)
if KEYS[7] ~= '' then redis.call('ZREM', KEYS[7], id) end
redis.call('DEL', KEYS[8])
redis.call('DEL', KEYS[9])
redis.call('ZREM', KEYS[10], id)
redis.call('SET', KEYS[11], ARGV[3])
redis.call('SADD', KEYS[12], id)
redis.call('SADD', KEYS[13], id)
redis.call('ZADD', KEYS[14], ARGV[5], id)
if ARGV[6] ~= '' then redis.call('ZADD', KEYS[15], ARGV[6], id) end
if ARGV[9] == '1' then redis.call('SREM', KEYS[16], id) end
if KEYS[17] ~= '' and redis.call('GET', KEYS[17]) == id then redis.call('DEL', KEYS[17]) end
if ARGV[10] ~= '' then
  redis.call('SET', KEYS[18], ARGV[10])
  redis.call('ZADD', KEYS[19], ARGV[11], ARGV[12])
end
apply_writes(20, 13)
return 'ok'
