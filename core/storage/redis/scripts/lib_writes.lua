-- Prepended to every script that calls it. Applies writes the caller listed after the script's own
-- keys and arguments: K and A are the script's keys and arguments (KEYS and ARGV, or one call's share
-- of a batch); the key of write w is K[first_key + w - 1]; A[first_arg] holds the number of writes,
-- then each write gives its command, its argument count and its arguments after the key.
local function apply_writes(K, A, first_key, first_arg)
  local a = first_arg + 1
  for w = 1, tonumber(A[first_arg]) do
    local cmd, n = A[a], tonumber(A[a + 1])
    a = a + 2
    local args = { K[first_key + w - 1] }
    for _ = 1, n do
      args[#args + 1] = A[a]
      a = a + 1
    end
    redis.call(cmd, unpack(args))
  end
end
