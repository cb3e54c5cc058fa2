-- Stamps one registration's heartbeat (and sets its status, when given) while its id's row is that
-- registration: never another process's row, and never a row that is gone.
-- KEYS: 1 worker:{id}  2 workers:all
-- ARGV: 1 id  2 host  3 pid  4 started_at  5 now  6 status, or '' to leave it
-- Returns 1 once stamped, 0 when the id has no row, else the holder's fields (HGETALL).
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 or redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local f = redis.call('HMGET', KEYS[1], 'hostname', 'pid', 'started_at')
if (f[1] or '') ~= ARGV[2] or (f[2] or '0') ~= ARGV[3] or (f[3] or '') ~= ARGV[4] then return redis.call('HGETALL', KEYS[1]) end
redis.call('HSET', KEYS[1], 'last_heartbeat', ARGV[5])
if ARGV[6] ~= '' then redis.call('HSET', KEYS[1], 'status', ARGV[6]) end
return 1
