-- Acknowledges ("acked") or rejects ("0") one leased message. A message never leased, or already
-- acknowledged, is left alone. The index of unacknowledged leases follows: an acknowledged message
-- leaves it, a rejected one is due again at once.
-- KEYS: 1 pmdeliv:{topic}:{subscription}  2 pmdeliv:{topic}:{subscription}:pending
-- ARGV: 1 message id  2 new state
if not string.match(ARGV[1], '^%d+%-%d+$') then return 0 end  -- the hash's other fields are no messages
local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
if ARGV[2] == 'acked' then
  redis.call('ZREM', KEYS[2], ARGV[1])
else
  redis.call('ZADD', KEYS[2], 0, ARGV[1])
end
return 1
