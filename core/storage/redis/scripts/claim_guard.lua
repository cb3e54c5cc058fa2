-- The claim guard shared by the fence and the step commits: the job must be Running at the caller's
-- attempt, in the caller's namespace, and any claim must be the caller's (owner, and epoch when both
-- sides have one). Fails with {"claim_lost"}.
-- KEYS: 1 job:{id}  2 exec_claim:{id}   ARGV: 2 owner  3 attempt  5 "Running"  6 namespace or ""
--       ARGV[EPOCH] the caller's epoch or ""
local guard_doc = redis.call('GET', KEYS[1])
if not guard_doc then return {'claim_lost'} end
-- Three fields are read: a large payload array (megabytes of byte values, maybe) is emptied before
-- the decode, so the guard costs about the same whatever the payload's size. Only an array that holds
-- no string, array or object is emptied (each looked for with one plain search), which leaves the
-- document valid and every other field as it was.
local guard_open = string.find(guard_doc, '"payload":[', 1, true)
if guard_open then
  local from = guard_open + 11
  local close = string.find(guard_doc, ']', from, true)
  local function after_close(c) local at = string.find(guard_doc, c, from, true) return not at or at > close end
  if close and close - from > 65536 and after_close('"') and after_close('[') and after_close('{') then
    guard_doc = string.sub(guard_doc, 1, from - 1) .. string.sub(guard_doc, close)
  end
end
local guard_ok, guard_job = pcall(cjson.decode, guard_doc)
if not guard_ok or type(guard_job) ~= 'table' then return redis.error_reply('unreadable job document') end
if guard_job.status ~= ARGV[5] then return {'claim_lost'} end
if tonumber(guard_job.retry_count) ~= tonumber(ARGV[3]) then return {'claim_lost'} end
local guard_ns = guard_job.namespace
if guard_ns == nil or guard_ns == cjson.null then guard_ns = '' end
if ARGV[6] ~= '' and guard_ns ~= ARGV[6] then return {'claim_lost'} end
local guard_claim = redis.call('GET', KEYS[2])
if guard_claim and not claim_matches(guard_claim, ARGV[2], ARGV[EPOCH]) then return {'claim_lost'} end
