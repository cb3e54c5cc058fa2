-- Drops from the pending expiry index the jobs given that are no longer Pending (ended, gone, or taken:
-- a job put back to Pending is filed again as it goes back). KEYS: 1 jobs:expiry  2 jobs:status:0
-- ARGV: the job ids
for _, id in ipairs(ARGV) do
  if redis.call('SISMEMBER', KEYS[2], id) == 0 then redis.call('ZREM', KEYS[1], id) end
end
return 0
