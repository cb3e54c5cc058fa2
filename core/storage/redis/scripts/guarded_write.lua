-- Applies a list of writes only while one key still holds the text the caller read (or is still
-- absent when the caller found none), so a decision made from that read never lands on a changed
-- value. The check comes before the first write.
-- KEYS: 1 the guarded key, then the key of every write, in order
-- ARGV: 1 "1" when the key was present  2 the text read  3.. the writes (lib_writes)
local current = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if current ~= ARGV[2] then return 0 end
elseif current then
  return 0
end
apply_writes(KEYS, ARGV, 2, 3)
return 1
