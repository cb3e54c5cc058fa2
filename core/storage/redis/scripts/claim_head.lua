-- Claims the jobs at the head of a queue's due entries for the caller, in pending order, as long as
-- each is one this script can judge from its document alone: a Pending job of the caller's namespace
-- due by now, without prerequisites, a debounce index or a passed expiry, stored as the store writes
-- documents and not over 64 KiB. Each is moved to Running with started_at now (its document changed in
-- those two fields only), out of the pending set, with its execution claim unless it has one (its
-- claim-time index entry written first): the checks and writes of a claim of that job alone, with no
-- window between the read and the claim for another worker to take the job first. At the first entry it cannot judge, it stops and hands the
-- caller the window from there on (see pending_window), for the caller to decide entry by entry.
-- KEYS: 1 queue:{q}:pending  2 jobs:status:0  3 jobs:status:1  4 exec_claims:by_time
-- ARGV: 1 now (ms)  2 the jobs still wanted  3 the largest window (and the most jobs this call claims)
--       4 the job key prefix
--       (job:)  5 the claim key prefix (exec_claim:)  6 the claim time (ms)  7 the caller's namespace as
--       JSON (null or a string)  8 what a claim value starts with ("owner:time."), "" to take no claims
--       9 the claims' epochs in order, each followed by a comma
-- Returns { ids claimed, their Running documents, per job 1 when moved and 2 when its execution claim
-- was taken too, window ids, window documents }; the window is empty when the call claimed as many
-- as asked or found no more due entries.
local key, pending, running, claim_index = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local now_text = ARGV[1]
local now = tonumber(now_text)
local cap = tonumber(ARGV[3])
local wanted = tonumber(ARGV[2])
local quota = math.min(wanted, cap)
local job_prefix, claim_prefix, claim_at = ARGV[4], ARGV[5], ARGV[6]
local tail = ',"namespace":' .. ARGV[7] .. ',"has_deps":false,"debounce_key":null}'
local claim_value, epochs = ARGV[8], ARGV[9]
-- The document as Running, or nil when this script must leave the job to the caller. The fields
-- are found where the store writes them: the id, queue and task name (strings without escapes) open
-- the document, and the first quote after the payload's bracket opens the status key, since a
-- payload holding no quote holds no object either. The last fields are matched from the end, where
-- no other field can stand.
local function running_text(doc)
  if not doc or #doc > 65536 then return nil end
  local payload_at = string.match(doc, '^{"id":"[^"\\]*","queue":"[^"\\]*","task_name":"[^"\\]*","payload":%[()')
  if not payload_at then return nil end
  local quote = string.find(doc, '"', payload_at, true)
  if not quote then return nil end
  local status_at, scheduled, started_at = string.match(doc,
    '^],"status":"()Pending","priority":%-?%d+,"created_at":%-?%d+,"scheduled_at":(%-?%d+),"started_at":()null,',
    quote - 2)
  if not status_at or tonumber(scheduled) > now then return nil end
  local tail_at = #doc - #tail + 1
  if string.sub(doc, tail_at) ~= tail then return nil end
  local last = string.find(doc, ',"cancel_requested":', math.max(1, tail_at - 110), true)
  if not last then return nil end
  local expires, ends = string.match(doc, '^,"cancel_requested":%a+,"expires_at":([^,]+),"result_ttl_ms":[^,]+()', last)
  if ends ~= tail_at then return nil end
  if expires ~= 'null' then
    local at = tonumber(expires)
    if not at or now > at then return nil end
  end
  return string.sub(doc, 1, status_at - 1) .. 'Running' .. string.sub(doc, status_at + 7, started_at - 1)
    .. now_text .. string.sub(doc, started_at + 4)
end

local ids_out, docs_out, moved = {}, {}, {}
-- The writes of the jobs moved, sent once for all of them: each redis.call has a cost of its own
-- well above that of the command it runs. The claim-time index entries go before the claims.
local written, claim_entries = {}, {}
local epoch_from = 1
local stopped = false
local lo = '-inf'
for _ = 1, 1002 do
  local need = quota - #ids_out
  if need <= 0 then break end
  local due, next_lo = due_band(key, lo, now)
  if not due then break end
  local ids = redis.call('ZRANGEBYSCORE', key, lo, due, 'LIMIT', 0, need)
  if #ids > 0 then
    local job_keys, claim_keys = {}, {}
    for i, id in ipairs(ids) do
      job_keys[i] = job_prefix .. id
      claim_keys[i] = claim_prefix .. id
    end
    local docs = redis.call('MGET', unpack(job_keys))
    local claims = claim_value ~= '' and redis.call('MGET', unpack(claim_keys))
    for i, id in ipairs(ids) do
      local text = running_text(docs[i])
      -- The status move doubles as the test that the job is still Pending.
      if not text or redis.call('SMOVE', pending, running, id) == 0 then
        stopped = true
        break
      end
      local n = #ids_out + 1
      ids_out[n], docs_out[n], moved[n] = id, text, 1
      written[#written + 1] = job_keys[i]
      written[#written + 1] = text
      if claims then
        local comma = string.find(epochs, ',', epoch_from, true)
        local epoch = string.sub(epochs, epoch_from, comma - 1)
        epoch_from = comma + 1
        -- A job that has an execution claim keeps it.
        if not claims[i] then
          claim_entries[#claim_entries + 1] = claim_at
          claim_entries[#claim_entries + 1] = id
          written[#written + 1] = claim_keys[i]
          written[#written + 1] = claim_value .. epoch
          moved[n] = 2
        end
      end
    end
  end
  if stopped or #ids == need then break end
  lo = next_lo
end
if #ids_out > 0 then
  redis.call('ZREM', key, unpack(ids_out))
  if #claim_entries > 0 then redis.call('ZADD', claim_index, unpack(claim_entries)) end
  redis.call('MSET', unpack(written))
end
local window = { {}, {} }
local need = wanted - #ids_out
if stopped and need > 0 then
  -- As many as are still wanted and a few more, as the caller sizes its windows.
  window = pending_window(key, now, 0, math.min(cap, need + math.floor(need / 4) + 1), job_prefix)
end
return { ids_out, docs_out, moved, window[1], window[2] }
