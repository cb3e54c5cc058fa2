
-- A parent without a hash is left alone: writing here would leave a node that cannot be read.
if redis.call('EXISTS', KEYS[1]) == 0 then
    return 0
end
local status = redis.call('HGET', KEYS[1], 'status')
if status == 'completed' or status == 'failed' or status == 'skipped' or status == 'cache_hit' then
    return 0
end
if ARGV[1] == '1' then
    redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[2])
    redis.call('HDEL', KEYS[1], 'error')
else
    redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[3])
end
return 1
