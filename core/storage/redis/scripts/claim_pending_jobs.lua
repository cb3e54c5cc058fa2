-- Moves Pending jobs of one queue to Running for the caller, each only while it is still Pending and
-- its document is the text the caller read, so no change made since (a debounce slide, a cancel) is
-- overwritten; with a claim value, a job moved also gets its execution claim, unless it has one. One
-- call for a whole batch: each job's checks and writes are those of a claim of that job alone.
-- KEYS: 1 jobs:status:0  2 jobs:status:1  3 queue:{q}:pending  4 exec_claims:by_time
--       5 the namespace's pending index
--       then per job: job:{id}, its debounce index when it has one, exec_claim:{id} when claimed
-- ARGV: 1 the number of jobs  2 the claim time (ms)
--       then per job: id, document read, document as Running, "1" when it has a debounce index,
--       claim value or ""
-- Returns per job 0 when it is no longer Pending (another client took or ended it first), 3 when it
-- is Pending but its document changed since the read, 1 when moved, 2 when moved and its execution
-- claim written.
local out = {}
local k, a = 6, 3
for j = 1, tonumber(ARGV[1]) do
  local id, read, running, debounced, claim = ARGV[a], ARGV[a + 1], ARGV[a + 2], ARGV[a + 3], ARGV[a + 4]
  a = a + 5
  local job_key = KEYS[k]
  k = k + 1
  local debounce_key, claim_key
  if debounced == '1' then
    debounce_key = KEYS[k]
    k = k + 1
  end
  if claim ~= '' then
    claim_key = KEYS[k]
    k = k + 1
  end
  local moved = 0
  -- The status move doubles as the test that the job is still Pending; a job whose document changed
  -- since the read goes back where it was.
  if redis.call('SMOVE', KEYS[1], KEYS[2], id) == 1 then
    if redis.call('GET', job_key) == read then
      redis.call('SET', job_key, running)
      redis.call('ZREM', KEYS[3], id)
      redis.call('ZREM', KEYS[5], id)
      if debounce_key then redis.call('ZREM', debounce_key, id) end
      moved = 1
      if claim_key and take_claim(claim_key, KEYS[4], ARGV[2], id, claim) then moved = 2 end
    else
      redis.call('SMOVE', KEYS[2], KEYS[1], id)
      moved = 3
    end
  end
  out[j] = moved
end
return out
