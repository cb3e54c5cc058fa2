-- Records one sleep after the guard and puts the job back to Pending at the deadline, dropping its
-- claim. "retry" means the row changed since the caller read it; nothing is written then.
-- KEYS: 4 job_steps:{id}  5 jobs:status:{code}  6 jobs:status:0  7 queue:{q}:pending
--       8 the namespace's pending index  9.. optional
-- ARGV: 4 now  7 position  8 step key  9 StepDoc  10 count cap  11 row time  12 re-check mode
--       13 new job document  14 pending score  15 deadline  16 created_at  17 18 19 optional key indexes
local recheck = ARGV[12] == '1'
local row = redis.call('HGET', KEYS[4], ARGV[7])
if recheck then
  if not row then return {'retry'} end
  local doc = string.match(row, '^[^\n]*\n(.*)$') or ''
  local ok, step = pcall(cjson.decode, doc)
  if not ok or type(step) ~= 'table' then return redis.error_reply('unreadable step row') end
  if step.step_key ~= ARGV[8] or step.kind ~= 'sleep' then
    return {'diverged', tostring(step.kind), tostring(step.step_key)}
  end
  if tonumber(step.wake_at) ~= tonumber(ARGV[15]) then return {'retry'} end
else
  if row then return {'retry'} end
  local taken = redis.call('HGET', KEYS[4], 'k:' .. ARGV[8])
  if taken then return {'key_taken', taken} end
  local n = tonumber(ARGV[7])
  if n > 0 and redis.call('HEXISTS', KEYS[4], tostring(n - 1)) == 0 then return {'gap', tostring(n)} end
  if n + 1 > tonumber(ARGV[10]) then return {'too_many', tostring(n + 1)} end
  redis.call('HSET', KEYS[4], ARGV[7], ARGV[11] .. '\n' .. ARGV[9])
  redis.call('HSET', KEYS[4], 'k:' .. ARGV[8], ARGV[7])
  redis.call('HSETNX', KEYS[4], '__ns', guard_ns)
  local old_wake = tonumber(redis.call('HGET', KEYS[4], '__wake') or '0')
  if tonumber(ARGV[15]) > old_wake then redis.call('HSET', KEYS[4], '__wake', ARGV[15]) end
end
local wake = tonumber(redis.call('HGET', KEYS[4], '__wake') or '0')
local deadline = math.max(tonumber(ARGV[4]), wake)
redis.call('PEXPIREAT', KEYS[4], string.format('%d', deadline + 604800000))
redis.call('SET', KEYS[1], ARGV[13])
redis.call('SREM', KEYS[5], ARGV[1])
redis.call('SADD', KEYS[6], ARGV[1])
redis.call('ZADD', KEYS[7], ARGV[14], ARGV[1])
redis.call('ZADD', KEYS[8], ARGV[14], ARGV[1])
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], ARGV[1])
local d = tonumber(ARGV[17])
if d > 0 then redis.call('ZADD', KEYS[d], ARGV[16], ARGV[1]) end
local bp = tonumber(ARGV[18])
if bp > 0 then redis.call('ZADD', KEYS[bp], ARGV[16], ARGV[1]) end
local br = tonumber(ARGV[19])
if br > 0 then redis.call('SREM', KEYS[br], ARGV[1]) end
return {'ok'}
