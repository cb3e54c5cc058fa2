-- KEYS[1] the definition hash, KEYS[2] the by-name index; ARGV[1] the version, then field/value pairs.
-- Two first submissions of one name and version must store one definition: the check and the
-- write run as one step.
if #redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[1], ARGV[1], 'LIMIT', 0, 1) > 0 then
    return 0
end
for i = 2, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
redis.call('ZADD', KEYS[2], ARGV[1], redis.call('HGET', KEYS[1], 'id'))
return 1
