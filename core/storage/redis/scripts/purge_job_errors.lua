-- Drops the error records of one list older than the cutoff, and elements that are not error records,
-- in one step on the server, so a record appended meanwhile is never lost. Replies the count of
-- records dropped (unreadable elements are dropped uncounted).
-- KEYS: 1 job_errors:{id}   ARGV: 1 cutoff
local cutoff = tonumber(ARGV[1])
local items = redis.call('LRANGE', KEYS[1], 0, -1)
local keep = {}
local counted = 0
local dropped = false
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
  end
end
if dropped then
  redis.call('DEL', KEYS[1])
  for i = 1, #keep, 1000 do
    redis.call('RPUSH', KEYS[1], unpack(keep, i, math.min(i + 999, #keep)))
  end
end
return counted
