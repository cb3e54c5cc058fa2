-- The live Pending or Running job holding a unique key, or nil after dropping a stale pointer.
-- KEYS: 1 jobs:unique:{ns}:{key}   ARGV: 1 job key prefix  2 "Pending"  3 "Running"
local holder = redis.call('GET', KEYS[1])
if holder then
  local doc = redis.call('GET', ARGV[1] .. holder)
  if doc then
    local ok, job = pcall(cjson.decode, doc)
    if ok and type(job) == 'table' and (job.status == ARGV[2] or job.status == ARGV[3]) then return doc end
  end
  redis.call('DEL', KEYS[1])
end
return nil
