-- A node becomes running only from pending: a start heard late (after the step's result, or after the
-- run's cascade ended the node) must not reopen it. A node with no status reads as pending.
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local status = redis.call('HGET', KEYS[1], 'status')
if not status or status == 'pending' then
    redis.call('HSET', KEYS[1], 'status', 'running', 'started_at', ARGV[1])
end
return 1
