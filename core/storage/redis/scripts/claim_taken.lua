-- The execution claim of a job the caller's take started, written only while the job is still Running
-- under that take (its attempt and start time): a take recovered meanwhile gets no claim. A claim of
-- the same owner found on the job is from before that take and is replaced; another owner's is left.
-- KEYS: 1 job:{id}  2 exec_claim:{id}  3 exec_claims:by_time
-- ARGV: 1 id  2 now (ms)  3 claim value  4 owner  5 attempt  6 the take's start time (ms)
-- Returns 1 when the claim was written, 0 otherwise.
local fields = job_document_fields(KEYS[1])
if fields == false then return 0 end
if not fields then return redis.error_reply('unreadable job document') end
if status_name(fields.status) ~= 'Running' then return 0 end
if tonumber(fields.retry_count) ~= tonumber(ARGV[5]) or tonumber(fields.started_at) ~= tonumber(ARGV[6]) then
  return 0
end
local claim = redis.call('GET', KEYS[2])
if claim and not claim_matches(claim, ARGV[4], '') then return 0 end
-- The index entry first, as in claim_execution: a failing write never leaves a claim it misses.
redis.call('ZADD', KEYS[3], ARGV[2], ARGV[1])
redis.call('SET', KEYS[2], ARGV[3])
return 1
