-- KEYS[1] the run hash, KEYS[2] the index of the new state; ARGV[1] the run id, ARGV[2] the new state,
-- ARGV[3] the prefix of the state indexes, ARGV[4] "1" with the error in ARGV[5], else "0",
-- ARGV[6] completed_at, ARGV[7..] the states a run is no longer finished from.
-- Returns 1 when the run was finished here, 0 when it has no hash or had already ended: the check and
-- the write are one step, so of two finishes racing exactly one lands.
if redis.call('EXISTS', KEYS[1]) == 0 then
    return 0
end
local old = redis.call('HGET', KEYS[1], 'state')
for i = 7, #ARGV do
    if old == ARGV[i] then
        return 0
    end
end
local created_at = redis.call('HGET', KEYS[1], 'created_at')
if created_at and not string.match(created_at, '^[+-]?%d+$') then
    return redis.error_reply("invalid i64 '" .. created_at .. "': invalid digit found in string")
end
redis.call('HSET', KEYS[1], 'state', ARGV[2], 'completed_at', ARGV[6])
if ARGV[4] == '1' then
    redis.call('HSET', KEYS[1], 'error', ARGV[5])
else
    redis.call('HDEL', KEYS[1], 'error')
end
if old and created_at and old ~= ARGV[2] then
    redis.call('ZREM', ARGV[3] .. old, ARGV[1])
    redis.call('ZADD', KEYS[2], created_at, ARGV[1])
end
return 1
