-- Takes over the claim of a job whose owner died: only while the claim still names that owner.
-- KEYS: 1 exec_claim:{id}  2 exec_claims:by_time
-- ARGV: 1 id  2 dead owner  3 new owner  4 now  5 new epoch
local claim = redis.call('GET', KEYS[1])
if not claim then return 0 end
local owner = string.match(claim, '^(.*):') or claim
if owner ~= ARGV[2] then return 0 end
-- The index entry first, as in claim_execution: a failing write never leaves a claim it misses.
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4] .. '.' .. ARGV[5])
return 1
