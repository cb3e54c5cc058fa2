-- Records one run step after the guard. The claim tail only writes a missing claim, so a reply other
-- than "ok" leaves the step hash untouched.
-- KEYS: 4 job_steps:{id}
-- ARGV: 4 now  7 position  8 step key  9 StepDoc  10 result length  11 count cap  12 total cap
--       13 kind  14 row time
local row = redis.call('HGET', KEYS[4], ARGV[7])
if row then
  local doc = string.match(row, '^[^\n]*\n(.*)$') or ''
  if doc == ARGV[9] then return {'already'} end
  local ok, step = pcall(cjson.decode, doc)
  if not ok or type(step) ~= 'table' then return redis.error_reply('unreadable step row') end
  if step.step_key ~= ARGV[8] or step.kind ~= ARGV[13] then
    return {'diverged', tostring(step.kind), tostring(step.step_key)}
  end
  return {'diverged_result', tostring(step.kind), tostring(step.step_key)}
end
local taken = redis.call('HGET', KEYS[4], 'k:' .. ARGV[8])
if taken then return {'key_taken', taken} end
local n = tonumber(ARGV[7])
if n > 0 and redis.call('HEXISTS', KEYS[4], tostring(n - 1)) == 0 then return {'gap', tostring(n)} end
if n + 1 > tonumber(ARGV[11]) then return {'too_many', tostring(n + 1)} end
local total = tonumber(redis.call('HGET', KEYS[4], '__total') or '0')
local grown = total + tonumber(ARGV[10])
if grown > tonumber(ARGV[12]) then return {'too_big', string.format('%d', grown)} end
redis.call('HSET', KEYS[4], ARGV[7], ARGV[14] .. '\n' .. ARGV[9])
redis.call('HSET', KEYS[4], 'k:' .. ARGV[8], ARGV[7])
redis.call('HSET', KEYS[4], '__total', string.format('%d', grown))
redis.call('HSETNX', KEYS[4], '__ns', guard_ns)
local wake = tonumber(redis.call('HGET', KEYS[4], '__wake') or '0')
local deadline = math.max(tonumber(ARGV[4]), wake)
redis.call('PEXPIREAT', KEYS[4], string.format('%d', deadline + 604800000))
return {'ok'}
