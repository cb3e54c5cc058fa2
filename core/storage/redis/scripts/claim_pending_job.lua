-- Moves one Pending job to Running for the caller: only while it is still Pending and its document is
-- the text the caller read, so no change made since (a debounce slide, a cancel) is overwritten.
-- KEYS: 1 job:{id}  2 jobs:status:0  3 jobs:status:1  4 queue:{q}:pending  [5 debounce index]
-- ARGV: 1 id  2 document read  3 document as Running
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end
return 1
