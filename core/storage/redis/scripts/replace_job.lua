-- Writes a changed job document (progress, a cancel request) only while the stored text is still the
-- one the caller read and, with KEYS[2], only while the job is in that status set.
-- KEYS: 1 job:{id}  2 jobs:status:{code} or ""  3 a set to add the id to, or ""
-- ARGV: 1 id  2 document read  3 new document
local refused = read_refusal(KEYS[1], nil, ARGV[2], '', '')
if refused then return refused end
if KEYS[2] ~= '' and redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 'status' end
redis.call('SET', KEYS[1], ARGV[3])
if KEYS[3] ~= '' then redis.call('SADD', KEYS[3], ARGV[1]) end
return 'ok'
