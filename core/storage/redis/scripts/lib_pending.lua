-- Prepended to every script that calls it. The due entries of a pending set, in pending order,
-- skipping `skip` of them and returning at most `limit`, each with its job document (false where it is
-- gone). The set is ordered by priority band, then scheduled time; future jobs of a band are jumped
-- over band by band, so any number of future jobs of high priority never hide a due job of lower
-- priority. Read-only. Scores above 2^53 are rounded, hence the slack; callers check the documents.
-- Returns { ids, documents }.
local function pending_window(key, now, skip, limit, job_prefix)
  local band = 1e13
  local out = {}
  local lo = '-inf'
  for _ = 1, 1002 do
    local first = redis.call('ZRANGEBYSCORE', key, lo, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
    if #first == 0 then break end
    local b = math.floor(tonumber(first[2]) / band + 0.5)
    local due = string.format('%.17g', b * band + now + 4)
    local n = redis.call('ZCOUNT', key, lo, due)
    if skip >= n then
      skip = skip - n
    else
      local ids = redis.call('ZRANGEBYSCORE', key, lo, due, 'LIMIT', skip, limit - #out)
      skip = 0
      for _, id in ipairs(ids) do out[#out + 1] = id end
      if #out >= limit then break end
    end
    lo = string.format('%.17g', (b + 0.5) * band)
  end
  local docs = {}
  if #out > 0 then
    local keys = {}
    for i, id in ipairs(out) do keys[i] = job_prefix .. id end
    docs = redis.call('MGET', unpack(keys))
  end
  return { out, docs }
end
