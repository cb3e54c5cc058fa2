-- Prepended to every script that calls it (after lib_claim and lib_writes). Moves a job from its live
-- keys to the archive, but only while its document is still the text the caller read (so a job
-- claimed, changed or ended meanwhile is never archived from a stale read) and, when the caller names
-- its claim (owner or epoch), only while any claim is still the caller's. Every check runs before the
-- first write. K and A are the call's keys and arguments:
-- K: 1 job:{id}  2 jobs:status:{prev}  3 jobs:by_queue:{q}  4 jobs:by_task:{t}  5 jobs:all
--    6 queue:{q}:pending  7 debounce index or ""  8 job_steps:{id}  9 exec_claim:{id}
--    10 exec_claims:by_time  11 archived:{id}  12 archived:status:{final}  13 archived:by_queue:{q}
--    14 archived:all  15 archived:expiry  16 jobs:cancel_requested  17 unique pointer or ""
--    18 dlq:{entry} or ""  19 dlq:all  20 jobs:expiry, or "" for a job without an expiry
--    21.. the keys of the delivery backlog moves
-- A: 1 id  2 document read  3 final document  4 previous status code  5 archive score
--    6 expiry score or ""  7 fence owner or ""  8 fence epoch or ""  9 "1" drops the cancel request
--    10 dead-letter document or ""  11 dead-letter score  12 dead-letter id
--    13.. the delivery backlog moves (lib_writes)
-- Returns 'ok', or why nothing was written: 'gone', 'changed', 'claim_lost'.
local function finalize_one(K, A)
  local refused = read_refusal(K[1], K[9], A[2], A[7], A[8])
  if refused then return refused end
  local id = A[1]
  redis.call('DEL', K[1], K[8], K[9])
  -- The live status and queue sets hand the id to their archived twins: one call each where the id
  -- is there to move, an addition where it is not.
  if redis.call('SMOVE', K[2], K[12], id) == 0 then redis.call('SADD', K[12], id) end
  if redis.call('SMOVE', K[3], K[13], id) == 0 then redis.call('SADD', K[13], id) end
  redis.call('SREM', K[4], id)
  redis.call('ZREM', K[5], id)
  redis.call('ZREM', K[6], id)
  if K[7] ~= '' then redis.call('ZREM', K[7], id) end
  if K[20] ~= '' then redis.call('ZREM', K[20], id) end
  redis.call('ZREM', K[10], id)
  redis.call('SET', K[11], A[3])
  redis.call('ZADD', K[14], A[5], id)
  if A[6] ~= '' then redis.call('ZADD', K[15], A[6], id) end
  if A[9] == '1' then redis.call('SREM', K[16], id) end
  if K[17] ~= '' and redis.call('GET', K[17]) == id then redis.call('DEL', K[17]) end
  if A[10] ~= '' then
    redis.call('SET', K[18], A[10])
    redis.call('ZADD', K[19], A[11], A[12])
  end
  apply_writes(K, A, 21, 13)
  return 'ok'
end
