-- Takes the execution claim of each job that has none, with its entry in the claim-time index, in
-- one script: a claim is never written without the entry the claim purge finds it by. The entry is
-- written first, so a failing write leaves at most an entry without a claim, which the purge drops.
-- KEYS: 1 exec_claims:by_time  then exec_claim:{id} of each job
-- ARGV: 1 now (ms)  then per job: its id and its claim value
-- Returns per job 1 when its claim was taken, 0 when it already had one.
local taken = {}
for i = 2, #KEYS do
  local id, value = ARGV[2 * i - 2], ARGV[2 * i - 1]
  if redis.call('EXISTS', KEYS[i]) == 1 then
    taken[#taken + 1] = 0
  else
    redis.call('ZADD', KEYS[1], ARGV[1], id)
    redis.call('SET', KEYS[i], value)
    taken[#taken + 1] = 1
  end
end
return taken
