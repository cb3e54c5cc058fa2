-- Leases up to `limit` messages of a log topic to one subscription: messages whose lease ran out or
-- that were rejected, then messages never leased. The work is bounded by `limit`, not by the
-- length of the stream:
--   - KEYS[3] holds every leased message not yet acknowledged, scored by its lease deadline (0 once
--     rejected), so the messages due again are a range of it;
--   - the hash field "__position" holds the last message ever leased: the stream is read from
--     there, so acknowledged messages are never walked again.
-- The hash stays the record of each message's state; a state written there by other means (an
-- acknowledgement, a lease) is honoured, and the index is corrected as it is met. A hash written
-- before the index existed is indexed once, on its first lease.
-- The whole call is one script, so two consumers of one subscription never hold the same message.
-- KEYS: 1 topic:{topic}  2 pmdeliv:{topic}:{subscription}  3 pmdeliv:{topic}:{subscription}:pending
-- ARGV: 1 limit  2 now (Unix ms)  3 the lease deadline
-- Returns the leased entries as XRANGE gives them, in stream order.
local limit, now = tonumber(ARGV[1]), tonumber(ARGV[2])

local function parse_id(id)
  local ms, seq = string.match(id, '^(%d+)%-(%d+)$')
  if not ms then return nil end
  return tonumber(ms), tonumber(seq)
end
local function id_less(a, b)
  local am, as = parse_id(a)
  local bm, bs = parse_id(b)
  return am < bm or (am == bm and as < bs)
end
local function deadline_of(state)
  if state and string.match(state, '^[+-]?%d+$') then return state end
  return nil
end
-- A state under which the message is not to be leased now: acknowledged, or a lease still running.
local function busy(state)
  local d = deadline_of(state)
  return state == 'acked' or (d ~= nil and tonumber(d) > now)
end

local stored = redis.call('HGET', KEYS[2], '__position')
local position = stored
if not position then
  local all = redis.call('HGETALL', KEYS[2])
  for i = 1, #all, 2 do
    local id, state = all[i], all[i + 1]
    if parse_id(id) then
      if state ~= 'acked' then redis.call('ZADD', KEYS[3], deadline_of(state) or '0', id) end
      if not position or id_less(position, id) then position = id end
    end
  end
end

local leased, taken = {}, {}
-- Messages due again, earliest deadline first. Index entries found out of date are corrected, and
-- the range is read again past the entries taken.
while #leased < limit do
  local due = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', ARGV[2], 'LIMIT', #leased, limit - #leased)
  if #due == 0 then break end
  local corrected = false
  for _, id in ipairs(due) do
    local state = redis.call('HGET', KEYS[2], id)
    local entry = nil
    if state and not busy(state) then entry = redis.call('XRANGE', KEYS[1], id, id)[1] end
    if entry then
      leased[#leased + 1] = entry
      taken[id] = true
    elseif state and state ~= 'acked' and busy(state) then
      redis.call('ZADD', KEYS[3], deadline_of(state), id)  -- leased by other means
      corrected = true
    else
      redis.call('ZREM', KEYS[3], id)  -- acknowledged, or the message or its state is gone
      corrected = true
    end
  end
  if not corrected then break end
end
-- Then the messages past the position, which no lease has reached yet.
while #leased < limit do
  local wanted = limit - #leased
  local page = redis.call('XRANGE', KEYS[1], position and ('(' .. position) or '-', '+', 'COUNT', wanted)
  for _, entry in ipairs(page) do
    local id = entry[1]
    position = id
    local state = redis.call('HGET', KEYS[2], id)
    if not busy(state) then
      if not taken[id] then leased[#leased + 1] = entry end
    elseif state ~= 'acked' then
      redis.call('ZADD', KEYS[3], deadline_of(state), id)
    end
  end
  if #page < wanted then break end
end
if position and position ~= stored then redis.call('HSET', KEYS[2], '__position', position) end
for _, entry in ipairs(leased) do
  redis.call('HSET', KEYS[2], entry[1], ARGV[3])
  redis.call('ZADD', KEYS[3], ARGV[3], entry[1])
end
table.sort(leased, function(a, b) return id_less(a[1], b[1]) end)
return leased
