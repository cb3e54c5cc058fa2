-- Moves the end of the caller's own lock. KEYS: 1 lock:{name}   ARGV: 1 owner  2 new expires_at
if redis.call('HGET', KEYS[1], 'owner_id') == ARGV[1] then
  redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
  redis.call('PEXPIREAT', KEYS[1], ARGV[2])
  return 1
end
return 0
