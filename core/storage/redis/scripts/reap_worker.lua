-- Removes a dead worker's registry entry, unless it stamped its heartbeat since the reap read it.
-- KEYS: 1 worker:{id}  2 workers:all
-- ARGV: 1 id  2 cutoff: a heartbeat at or after it is alive
local beat = tonumber(redis.call('HGET', KEYS[1], 'last_heartbeat'))
if beat and beat >= tonumber(ARGV[2]) then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[1])
return 1
