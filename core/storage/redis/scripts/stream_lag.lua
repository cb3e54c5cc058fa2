-- The number of messages of a stream after a start and the created_at of the first of them, counted
-- on the server so the lag report never ships the messages themselves.
-- KEYS: 1 topic:{topic}   ARGV: 1 the range start ("-" or "(" and the cursor)
-- Returns { count, created_at of the first entry or false }
local entries = redis.call('XRANGE', KEYS[1], ARGV[1], '+')
local first = false
if #entries > 0 then
  local fields = entries[1][2]
  for i = 1, #fields, 2 do
    if fields[i] == 'created_at' then first = fields[i + 1] end
  end
end
return { #entries, first }
