-- Drops the error records of one list older than the cutoff, and elements that are not error records,
-- in one step on the server, so a record appended meanwhile is never lost; then files the list in the
-- errors' time index at its oldest record left, or drops its entry when nothing is left. Replies
-- {count of records dropped (unreadable elements are dropped uncounted), 1 when the list had no entry}.
-- KEYS: 1 job_errors:{id}  2 errors:by_time   ARGV: 1 cutoff  2 the job id
local cutoff = tonumber(ARGV[1])
local unfiled = redis.call('ZSCORE', KEYS[2], ARGV[2]) == false and 1 or 0
local items = redis.call('LRANGE', KEYS[1], 0, -1)
local keep = {}
local counted = 0
local dropped = false
local oldest = nil
for _, item in ipairs(items) do
  local ok, rec = pcall(cjson.decode, item)
  local valid = ok and type(rec) == 'table' and type(rec.id) == 'string' and type(rec.job_id) == 'string'
    and type(rec.error) == 'string' and type(rec.attempt) == 'number' and type(rec.failed_at) == 'number'
  if not valid then
    dropped = true
  elseif rec.failed_at < cutoff then
    dropped = true
    counted = counted + 1
  else
    keep[#keep + 1] = item
    if oldest == nil or rec.failed_at < oldest then oldest = rec.failed_at end
  end
end
if dropped then
  redis.call('DEL', KEYS[1])
  for i = 1, #keep, 1000 do
    redis.call('RPUSH', KEYS[1], unpack(keep, i, math.min(i + 999, #keep)))
  end
end
if oldest == nil then
  redis.call('ZREM', KEYS[2], ARGV[2])
else
  redis.call('ZADD', KEYS[2], string.format('%.17g', oldest), ARGV[2])
end
return {counted, unfiled}
