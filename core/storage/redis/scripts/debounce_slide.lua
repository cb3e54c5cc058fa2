-- Slides a debounced job's schedule: only while its document is the text read and it has no claim.
-- KEYS: 1 job:{cid}  2 queue:{q}:pending  3 exec_claim:{cid}  4 the namespace's pending index
-- ARGV: 1 cid  2 document read  3 new document  4 new pending score
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
redis.call('ZADD', KEYS[4], ARGV[4], ARGV[1])
return 1
