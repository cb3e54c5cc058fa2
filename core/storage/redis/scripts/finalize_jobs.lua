-- Moves several jobs from their live keys to the archive in one call, each with the checks and the
-- writes of finalize_job.lua for it alone: a job whose check fails, or whose writes fail, leaves the
-- others as they are.
-- KEYS: every key of the calls, each once.
-- ARGV: 1 the number of calls, then per call its key count n and argument count m, n indexes into
--       KEYS (its keys, in finalize_job's order) and its m arguments.
-- Returns per call finalize_job's answer, or an error for a call whose writes failed.
local out = {}
local a = 2
for j = 1, tonumber(ARGV[1]) do
  local n, m = tonumber(ARGV[a]), tonumber(ARGV[a + 1])
  a = a + 2
  local K, A = {}, {}
  for i = 1, n do K[i] = KEYS[tonumber(ARGV[a + i - 1])] end
  a = a + n
  for i = 1, m do A[i] = ARGV[a + i - 1] end
  a = a + m
  local ok, answer = pcall(function() return finalize_one(K, A) end)
  if ok then
    out[j] = answer
  elseif type(answer) == 'table' and answer.err then
    out[j] = answer
  else
    out[j] = { err = tostring(answer) }
  end
end
return out
