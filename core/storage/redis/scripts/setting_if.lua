-- Compare-and-set of one setting. KEYS: 1 dashboard:settings
-- ARGV: 1 key  2 "1" when an expected value is given  3 expected  4 new value
local current = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if not current or current ~= ARGV[3] then return 0 end
elseif current then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
