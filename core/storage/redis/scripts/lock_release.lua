-- Frees the caller's own lock. KEYS: 1 lock:{name}  2 locks:expiry   ARGV: 1 owner  2 the plain name
if redis.call('HGET', KEYS[1], 'owner_id') == ARGV[1] then
  redis.call('DEL', KEYS[1])
  redis.call('ZREM', KEYS[2], ARGV[2])
  return 1
end
return 0
