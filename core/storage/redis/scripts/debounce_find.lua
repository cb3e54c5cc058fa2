-- The oldest unclaimed Pending job of a debounce key among its first `limit` index entries, pruning
-- entries whose job is gone or no longer Pending.
-- KEYS: 1 jobs:debounce:{ns}:{key}   ARGV: 1 job key prefix  2 claim key prefix  3 "Pending"  4 limit
local ids = redis.call('ZRANGE', KEYS[1], 0, tonumber(ARGV[4]) - 1)
for _, id in ipairs(ids) do
  local doc = redis.call('GET', ARGV[1] .. id)
  if not doc then
    redis.call('ZREM', KEYS[1], id)
  else
    local ok, job = pcall(cjson.decode, doc)
    if not ok or type(job) ~= 'table' or job.status ~= ARGV[3] then
      redis.call('ZREM', KEYS[1], id)
    elseif redis.call('EXISTS', ARGV[2] .. id) == 0 then
      return doc
    end
  end
end
return nil
