-- Hands the periodic tasks due at `now` to one caller: each due name is held until `hold` (its score
-- moved forward) in the same script that found it, so two workers ticking at once never both fire it.
-- The caller's schedule update then sets the real next run; a caller that dies leaves the task due
-- again once the hold ends.
-- KEYS: 1 periodic:due   ARGV: 1 now  2 hold until
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
for _, name in ipairs(due) do
  redis.call('ZADD', KEYS[1], ARGV[2], name)
end
return due
