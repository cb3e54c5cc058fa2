-- Takes a lock that is free or whose lease ended, and files it by its end in the locks' expiry index.
-- KEYS: 1 lock:{name}  2 the plain name  3 locks:expiry
-- ARGV: 1 owner  2 acquired_at  3 expires_at  4 now
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) > tonumber(ARGV[4]) then return 0 end
redis.call('HSET', KEYS[1], 'lock_name', KEYS[2], 'owner_id', ARGV[1], 'acquired_at', ARGV[2], 'expires_at', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], ARGV[3])
redis.call('ZADD', KEYS[3], ARGV[3], KEYS[2])
return 1
