-- Removes one registration's row while its id's row is that registration (its host, pid and started_at).
-- KEYS: 1 worker:{id}  2 workers:all
-- ARGV: 1 id  2 host  3 pid  4 started_at
local f = redis.call('HMGET', KEYS[1], 'hostname', 'pid', 'started_at')
if (f[1] or '') ~= ARGV[2] or (f[2] or '0') ~= ARGV[3] or (f[3] or '') ~= ARGV[4] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[1])
return 1
