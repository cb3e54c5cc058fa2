-- Removes a lock whose lease ended at or before now; otherwise files the lock in the expiry index at
-- the end its hash holds (a lock an earlier build took or moved is not there, or not at that end), or
-- drops the entry of a lock that is gone. Replies {1 when removed, 1 when the lock had no entry}.
-- KEYS: 1 lock:{name}  2 locks:expiry   ARGV: 1 now  2 the plain name
local unfiled = redis.call('ZSCORE', KEYS[2], ARGV[2]) == false and 1 or 0
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) and tonumber(expires) <= tonumber(ARGV[1]) then
  redis.call('DEL', KEYS[1])
  redis.call('ZREM', KEYS[2], ARGV[2])
  return {1, unfiled}
end
if expires and tonumber(expires) then
  redis.call('ZADD', KEYS[2], expires, ARGV[2])
else
  -- Gone, or a hash without a readable end, which no sweep removes.
  redis.call('ZREM', KEYS[2], ARGV[2])
end
return {0, unfiled}
