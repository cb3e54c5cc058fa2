-- KEYS: per node its hash, then its run's node set. ARGV: per node its name and its number of
-- field/value pairs, then the pairs. All or none: a name that is taken, or given twice, writes no
-- node and answers its position (1-based); success answers 0.
local seen = {}
for n = 1, #KEYS, 2 do
    if seen[KEYS[n]] or redis.call('EXISTS', KEYS[n]) == 1 then
        return (n + 1) / 2
    end
    seen[KEYS[n]] = true
end
local a = 1
for n = 1, #KEYS, 2 do
    local name = ARGV[a]
    local pairs_count = tonumber(ARGV[a + 1])
    a = a + 2
    for _ = 1, pairs_count do
        redis.call('HSET', KEYS[n], ARGV[a], ARGV[a + 1])
        a = a + 2
    end
    redis.call('SADD', KEYS[n + 1], name)
end
return 0
