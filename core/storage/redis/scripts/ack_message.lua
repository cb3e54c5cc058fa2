-- Acknowledges ("acked") or rejects ("0") one leased message. A message never leased, or already
-- acknowledged, is left alone.
-- KEYS: 1 pmdeliv:{topic}:{subscription}   ARGV: 1 message id  2 new state
local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
