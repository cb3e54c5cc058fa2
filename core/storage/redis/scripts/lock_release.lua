-- Frees the caller's own lock. KEYS: 1 lock:{name}   ARGV: 1 owner
if redis.call('HGET', KEYS[1], 'owner_id') == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
