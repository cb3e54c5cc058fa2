-- Removes a lock whose lease ended at or before now. KEYS: 1 lock:{name}   ARGV: 1 now
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) <= tonumber(ARGV[1]) then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
