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

-- The due entries of a pending set, in pending order, skipping `skip` of them and returning at most
-- `limit`, each with its job document (false where it is gone). Read-only.
-- Returns { ids, documents }.
local function pending_window(key, now, skip, limit, job_prefix)
  local out = {}
  local lo = '-inf'
  for _ = 1, 1002 do
    local due, next_lo = due_band(key, lo, now)
    if not due then break end
    local n = redis.call('ZCOUNT', key, lo, due)
    if skip >= n then
      skip = skip - n
    else
      local ids = redis.call('ZRANGEBYSCORE', key, lo, due, 'LIMIT', skip, limit - #out)
      skip = 0
      for _, id in ipairs(ids) do out[#out + 1] = id end
      if #out >= limit then break end
    end
    lo = next_lo
  end
  local docs = {}
  if #out > 0 then
    local keys = {}
    for i, id in ipairs(out) do keys[i] = job_prefix .. id end
    docs = redis.call('MGET', unpack(keys))
  end
  return { out, docs }
end
