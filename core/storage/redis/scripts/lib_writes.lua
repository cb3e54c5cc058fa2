-- Prepended to every script that calls it. Applies writes the caller listed after the script's own
-- keys and arguments: the key of write w is KEYS[first_key + w - 1]; ARGV[first_arg] holds the
-- number of writes, then each write gives its command, its argument count and its arguments after
-- the key.
local function apply_writes(first_key, first_arg)
  local a = first_arg + 1
  for w = 1, tonumber(ARGV[first_arg]) do
    local cmd, n = ARGV[a], tonumber(ARGV[a + 1])
    a = a + 2
    local args = { KEYS[first_key + w - 1] }
    for _ = 1, n do
      args[#args + 1] = ARGV[a]
      a = a + 1
    end
    redis.call(cmd, unpack(args))
  end
end
