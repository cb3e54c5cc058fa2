-- Prepended to every script that calls it. A pending set is ordered by priority band, then scheduled
-- time; future jobs of a band are jumped over band by band, so any number of future jobs of high
-- priority never hide a due job of lower priority. Scores above 2^53 are rounded, hence the slack;
-- callers check the documents.

-- The band of the first entry from score `lo` on: the highest score of its entries due by `now`, and
-- the score the next band starts from; nil when no entry is left.
local function due_band(key, lo, now)
  local first = redis.call('ZRANGEBYSCORE', key, lo, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
  if #first == 0 then return nil end
  local band = 1e13
  local b = math.floor(tonumber(first[2]) / band + 0.5)
  return string.format('%.17g', b * band + now + 4), string.format('%.17g', (b + 0.5) * band)
end

-- Calls visit(ids) with the due entries of a pending set in pending order, from the `skip`th on, a
-- chunk at a time (`chunk` entries, then twice as many each time, up to 512), until visit returns
-- false or no due entry is left. The entries visited must stay in the set while the walk goes on.
local function walk_due(key, now, skip, chunk, visit)
  local lo = '-inf'
  for _ = 1, 1002 do
    local due, next_lo = due_band(key, lo, now)
    if not due then return end
    local offset = 0
    if skip > 0 then
      offset = math.min(skip, redis.call('ZCOUNT', key, lo, due))
      skip = skip - offset
    end
    if skip == 0 then
      while true do
        local ids = redis.call('ZRANGEBYSCORE', key, lo, due, 'LIMIT', offset, chunk)
        if #ids > 0 and not visit(ids) then return end
        if #ids < chunk then break end
        offset = offset + #ids
        chunk = math.min(chunk * 2, 512)
      end
    end
    lo = next_lo
  end
end
