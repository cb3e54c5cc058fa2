-- Applies a list of writes only while one key still holds the text the caller read (or is still
-- absent when the caller found none), so a decision made from that read never lands on a changed
-- value. The check comes before the first write.
-- KEYS: 1 the guarded key, then the key of every write, in order
-- ARGV: 1 "1" when the key was present  2 the text read  3 number of writes,
--       then per write: the command and its argument count, then its arguments after the key
local current = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if current ~= ARGV[2] then return 0 end
elseif current then
  return 0
end
local a = 4
for w = 1, tonumber(ARGV[3]) do
  local cmd, n = ARGV[a], tonumber(ARGV[a + 1])
  a = a + 2
  local args = { KEYS[w + 1] }
  for _ = 1, n do
    args[#args + 1] = ARGV[a]
    a = a + 1
  end
  redis.call(cmd, unpack(args))
end
return 1
