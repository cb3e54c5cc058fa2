-- Moves the end of the caller's own lock, in the expiry index too.
-- KEYS: 1 lock:{name}  2 locks:expiry   ARGV: 1 owner  2 new expires_at  3 the plain name
if redis.call('HGET', KEYS[1], 'owner_id') == ARGV[1] then
  redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
  redis.call('PEXPIREAT', KEYS[1], ARGV[2])
  redis.call('ZADD', KEYS[2], ARGV[2], ARGV[3])
  return 1
end
return 0
