-- Takes over the claim of a job whose owner died: only while the claim still names that owner and,
-- when a cutoff is given, while that owner's registry heartbeat is older than the cutoff (or absent).
-- A worker found dead by an earlier read of the registry may have stamped itself alive since; it
-- reads its claim after its stamp, so the stamp and the take-over must not pass each other.
-- KEYS: 1 exec_claim:{id}  2 exec_claims:by_time  3 worker:{old owner}
-- ARGV: 1 id  2 dead owner  3 new owner  4 now  5 new epoch  6 cutoff, or an empty text for none
local claim = redis.call('GET', KEYS[1])
if not claim then return 0 end
local owner = string.match(claim, '^(.*):') or claim
if owner ~= ARGV[2] then return 0 end
if ARGV[6] ~= '' then
    local beat = tonumber(redis.call('HGET', KEYS[3], 'last_heartbeat'))
    if beat and beat >= tonumber(ARGV[6]) then return 0 end
end
-- The index entry first, as in claim_execution: a failing write never leaves a claim it misses.
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4] .. '.' .. ARGV[5])
return 1
