-- Writes a worker's registration unless another registration holds its id. A registered id (a member of
-- workers:all with its hash) is free only when its heartbeat is missing or before the stale cutoff, or
-- when its row is the registration the caller found gone (its host, pid and started_at).
-- KEYS: 1 worker:{id}  2 workers:all
-- ARGV: 1 id  2 stale cutoff  3 "1" when a registration is named as gone  4 its host  5 its pid
--       6 its started_at  7.. the registration's field, value pairs
-- Returns 1 once written, else the holder's fields (HGETALL).
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 1 and redis.call('EXISTS', KEYS[1]) == 1 then
    local f = redis.call('HMGET', KEYS[1], 'last_heartbeat', 'hostname', 'pid', 'started_at')
    local beat = tonumber(f[1])
    local stale = beat == nil or beat < tonumber(ARGV[2])
    local gone = ARGV[3] == '1' and (f[2] or '') == ARGV[4] and (f[3] or '0') == ARGV[5] and (f[4] or '') == ARGV[6]
    if not stale and not gone then return redis.call('HGETALL', KEYS[1]) end
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], unpack(ARGV, 7))
redis.call('SADD', KEYS[2], ARGV[1])
return 1
