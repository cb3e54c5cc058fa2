-- Takes the execution claim of each job that has none, with its entry in the claim-time index, in
-- one script: a claim is never written without the entry the claim purge finds it by. The entry is
-- written first, so a failing write leaves at most an entry without a claim, which the purge drops.
-- KEYS: 1 exec_claims:by_time  then exec_claim:{id} of each job
-- ARGV: 1 now (ms)  then per job: its id and its claim value
-- Returns per job 1 when its claim was taken, 0 when it already had one.
local taken = {}
for i = 2, #KEYS do
  taken[#taken + 1] = take_claim(KEYS[i], KEYS[1], ARGV[1], ARGV[2 * i - 2], ARGV[2 * i - 1]) and 1 or 0
end
return taken
