-- Claim-set tail: a step commit that passed the guard with no claim present writes the caller's.
-- KEYS: 3 exec_claims:by_time   ARGV: 1 id  2 owner  4 now
if not guard_claim then
  local value = ARGV[2] .. ':' .. ARGV[4]
  if ARGV[EPOCH] ~= '' then value = value .. '.' .. ARGV[EPOCH] end
  redis.call('SET', KEYS[2], value)
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
end
