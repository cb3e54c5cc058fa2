-- Leases up to `limit` messages of a log topic to one subscription: every message in stream order
-- that is neither acknowledged nor under a running lease. The whole walk and its writes are one
-- script, so two consumers of one subscription never hold the same message at once.
-- KEYS: 1 topic:{topic}  2 pmdeliv:{topic}:{subscription}
-- ARGV: 1 limit  2 now (Unix ms)  3 the lease deadline
-- Returns the leased entries as XRANGE gives them.
local limit, now = tonumber(ARGV[1]), tonumber(ARGV[2])
local leased, start = {}, '-'
while #leased < limit do
  local page = redis.call('XRANGE', KEYS[1], start, '+', 'COUNT', limit)
  for _, entry in ipairs(page) do
    if #leased >= limit then break end
    local state = redis.call('HGET', KEYS[2], entry[1])
    local busy = false
    if state == 'acked' then
      busy = true
    elseif state and string.match(state, '^[+-]?%d+$') and tonumber(state) > now then
      busy = true
    end
    if not busy then leased[#leased + 1] = entry end
  end
  if #page < limit then break end
  start = '(' .. page[#page][1]
end
for _, entry in ipairs(leased) do
  redis.call('HSET', KEYS[2], entry[1], ARGV[3])
end
return leased
