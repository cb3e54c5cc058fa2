-- Claims the due jobs of a queue for the caller, in pending order from its `skip`th due entry on.
-- A job this script can judge and write alone (a Pending job of the caller's namespace due by now,
-- its prerequisites all Complete, without a debounce index or a passed expiry, stored as the store
-- writes documents) is moved to Running with started_at now (its document changed in those two fields
-- only; one over 64 KiB in place, its payload neither read nor copied), out of the pending set, with
-- its execution claim unless it has one (its claim-time index entry written first): the checks and
-- writes of a claim of that job alone, with no window between the read and the claim for another
-- worker to take the job first.
-- A job the caller cannot take now (not Pending or not due by its document, of another namespace,
-- waiting on a prerequisite) is passed over without its payload being read (read_job), however
-- large, and the claim goes on behind it. From the first job that needs the caller (an expiry or a
-- failed prerequisite to end it for, a debounce index, one not in the store's
-- form) the script claims no more: it hands the caller the jobs from there on that are not passed
-- over, each with its whole document and its gate, for the caller to decide in order.
-- KEYS: 1 the caller's namespace's pending index of the queue  2 jobs:status:0  3 jobs:status:1
--       4 exec_claims:by_time  5 queue:{q}:pending (every namespace's), kept in step with the first
-- ARGV: 1 now (ms)  2 the jobs still wanted  3 the most jobs this call claims or hands over
--       4 the job key prefix (job:)  5 the claim key prefix (exec_claim:)  6 the claim time (ms)
--       7 the caller's namespace as JSON (null or a string)  8 what a claim value starts with
--       ("owner:time."), "" to take no claims  9 the claims' epochs in order, each followed by a comma
--       10 the due entries to skip  11 the archived job key prefix (archived:)  12 on: ids of jobs the
--       caller leaves in the store (passed over unread, as still pending)
-- Returns { ids claimed, their Running documents ("" for one changed in place: the caller reads it
-- itself), per job 1 when moved and 2 when its execution claim
-- was taken too, the number of entries passed over (still pending), 1 when due entries may follow
-- the last one looked at, handed ids, their documents, their gates }. A gate is 0 when the job waits
-- on nothing that is not Complete, 1 while it waits, 2 when a prerequisite's document does not read,
-- or the reason it never can run ("dependency failed: {id}", "dependency cancelled: {id}"). Entries
-- whose document is gone leave both pending indexes.
local key, pending, running, claim_index, shared = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5]
local now_text = ARGV[1]
local now = tonumber(now_text)
local cap = tonumber(ARGV[3])
local wanted = tonumber(ARGV[2])
local quota = math.min(wanted, cap)
local job_prefix, claim_prefix, claim_at = ARGV[4], ARGV[5], ARGV[6]
local ns = cjson.decode(ARGV[7])
local claim_value, epochs = ARGV[8], ARGV[9]
local skip, archived_prefix = tonumber(ARGV[10]), ARGV[11]
local left = {}
for i = 12, #ARGV do left[ARGV[i]] = true end
-- The most due entries one call looks at, so a long run of jobs passed over blocks the server in
-- slices; the caller calls again from where this one stopped.
local LOOK_LIMIT = 1000
local tails = {
  [false] = ',"namespace":' .. ARGV[7] .. ',"has_deps":false,"debounce_key":null}',
  [true] = ',"namespace":' .. ARGV[7] .. ',"has_deps":true,"debounce_key":null}',
}
-- Where a document's text from its payload's closing bracket (at `from`) on changes to Running: the
-- places of the status name and of started_at's null; nil when this script must leave the job to the
-- caller. The last fields are matched from the end, where no other field can stand.
local function running_places(doc, from, has_deps)
  local status_at, scheduled, started_at = string.match(doc,
    '^],"status":"()Pending","priority":%-?%d+,"created_at":%-?%d+,"scheduled_at":(%-?%d+),"started_at":()null,',
    from)
  if not status_at or tonumber(scheduled) > now then return nil end
  local tail = tails[has_deps]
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
  return status_at, started_at
end

-- `doc` from `from` on, as Running (see running_places), built in one go: the claim of a small job
-- makes no string but this one.
local function as_running(doc, from, status_at, started_at)
  return string.sub(doc, from, status_at - 1) .. 'Running' .. string.sub(doc, status_at + 7, started_at - 1)
    .. now_text .. string.sub(doc, started_at + 4)
end

-- The document as Running, or nil when this script must leave the job to the caller. The fields
-- are found where the store writes them: the id, queue and task name (strings without escapes) open
-- the document, and the first quote after the payload's bracket opens the status key, since a
-- payload holding no quote holds no object either.
local function running_text(doc, has_deps)
  if #doc > 65536 then return nil end
  local payload_at = string.match(doc, '^{"id":"[^"\\]*","queue":"[^"\\]*","task_name":"[^"\\]*","payload":%[()')
  if not payload_at then return nil end
  local quote = string.find(doc, '"', payload_at, true)
  if not quote then return nil end
  local status_at, started_at = running_places(doc, quote - 2, has_deps)
  if not status_at then return nil end
  return as_running(doc, 1, status_at, started_at)
end

-- A larger document's change to Running, made where it is stored: the payload is neither read nor
-- written, only the text from its closing bracket on is replaced (the Running text is never shorter,
-- null giving way to a time). `head` is the document's first JOB_HEAD bytes, `after` its text from
-- that bracket on (read_job). Returns the byte offset of the bracket and the Running text from it, or
-- nil when this script must leave the job to the caller.
local function running_in_place(job_key, head, after, has_deps)
  if not after or not string.match(head, '^{"id":"[^"\\]*","queue":"[^"\\]*","task_name":"[^"\\]*","payload":%[%d') then
    return nil
  end
  local status_at, started_at = running_places(after, 1, has_deps)
  if not status_at then return nil end
  return redis.call('STRLEN', job_key) - #after, as_running(after, 1, status_at, started_at)
end

-- Where each prerequisite met in this call was found: false when nowhere, 'unreadable' when its
-- document does not read, else whether archived and its status. Read once per call, however many
-- jobs wait on it.
local prerequisites = {}
local function prerequisite(id)
  local p = prerequisites[id]
  if p ~= nil then return p end
  p = false
  for _, archived in ipairs({ false, true }) do
    local status = job_status((archived and archived_prefix or job_prefix) .. id)
    if status == nil then
      p = 'unreadable'
      break
    end
    if status then
      p = { archived = archived, status = status }
      break
    end
  end
  prerequisites[id] = p
  return p
end

-- The gate of a job (see above), or 2 when a prerequisite's document does not read (the caller's
-- reader reports it). A prerequisite that ended without completing ends the waiting job as well, so
-- a cascade lost between ending the prerequisite and cancelling its dependents never leaves the job
-- waiting for ever.
local function gate(id)
  local deps = redis.call('SMEMBERS', job_prefix .. id .. ':depends_on')
  for _, dep in ipairs(deps) do
    if prerequisite(dep) == 'unreadable' then return 2 end
  end
  local waits = 0
  for _, dep in ipairs(deps) do
    local p = prerequisite(dep)
    if not p then
      waits = 1
    elseif p.status ~= 'Complete' then
      if p.archived and p.status ~= 'Pending' and p.status ~= 'Running' then
        return (p.status == 'Cancelled' and 'dependency cancelled: ' or 'dependency failed: ') .. dep
      end
      waits = 1
    end
  end
  return waits
end

-- What this call makes of due entry `id`: 'gone'; 'pass'; 'claim' with its document and the same
-- as Running; or 'hand' with its document and gate.
local function judge(id)
  local job_key = job_prefix .. id
  local head = redis.call('GETRANGE', job_key, 0, JOB_HEAD - 1)
  if #head < JOB_HEAD and head ~= '' then
    local text = running_text(head, false)
    if text then return 'claim', head, text end
  end
  local found, _, after, whole = read_job(job_key, head)
  if not found then return 'gone' end
  local f = job_fields(after)
  if not f or f.status == nil or f.scheduled_at == nil or f.namespace == nil or f.has_deps == nil
    or f.expires_at == nil or f.debounce_key == nil then
    -- Not in the store's form: the caller's reader judges it.
    return 'hand', whole or redis.call('GET', job_key), gate(id)
  end
  if status_name(f.status) ~= 'Pending' or type(f.scheduled_at) ~= 'number' or f.scheduled_at > now then
    return 'pass'
  end
  if f.namespace ~= ns then return 'pass' end
  local g = 0
  if f.expires_at == cjson.null or (type(f.expires_at) == 'number' and now <= f.expires_at) then
    if f.has_deps == true then
      g = gate(id)
      if g == 1 then return 'pass' end
    end
    if g == 0 and f.debounce_key == cjson.null then
      if not whole then
        local at, text = running_in_place(job_key, head, after, f.has_deps == true)
        if at then return 'claim', '', { at, text } end
      end
      whole = whole or redis.call('GET', job_key)
      local text = running_text(whole, f.has_deps == true)
      if text then return 'claim', whole, text end
    end
  end
  return 'hand', whole or redis.call('GET', job_key), g
end

local ids_out, docs_out, moved = {}, {}, {}
-- The writes of the jobs moved, sent once for all of them: each redis.call has a cost of its own
-- well above that of the command it runs. The claim-time index entries go before the claims.
local written, claim_entries, gone = {}, {}, {}
local epoch_from = 1
local passed, looked, more = 0, 0, 0
local handed_ids, handed_docs, handed_gates = {}, {}, {}
local hand_limit = nil

-- Judges a chunk of due entries, then claims the jobs picked among them in one go.
local function visit(ids)
  local picks, texts = {}, {}
  local go_on = true
  for _, id in ipairs(ids) do
    if looked == LOOK_LIMIT then
      more, go_on = 1, false
      break
    end
    looked = looked + 1
    local verdict, doc, x
    if left[id] then verdict = 'pass' else verdict, doc, x = judge(id) end
    if verdict == 'gone' then
      gone[#gone + 1] = id
    elseif verdict == 'pass' then
      passed = passed + 1
    elseif verdict == 'claim' and hand_limit and doc == '' then
      -- A job changed in place is never handed over: the hand-over ends before it, and the caller's
      -- next call, which starts behind the jobs handed over, claims it.
      more, go_on = 1, false
      break
    elseif verdict == 'claim' and not hand_limit then
      picks[#picks + 1] = id
      texts[#texts + 1] = x
      if #ids_out + #picks == quota then
        go_on = false
        break
      end
    else
      if not hand_limit then
        -- As many as are still wanted and a few more, as the caller sizes its windows.
        local need = wanted - #ids_out - #picks
        hand_limit = math.min(cap, need + math.floor(need / 4) + 1)
      end
      local n = #handed_ids + 1
      handed_ids[n], handed_docs[n], handed_gates[n] = id, doc, verdict == 'claim' and 0 or x
      if n == hand_limit then
        more, go_on = 1, false
        break
      end
    end
  end
  if #picks == 0 then return go_on end
  local claims = false
  if claim_value ~= '' then
    local claim_keys = {}
    for i, id in ipairs(picks) do claim_keys[i] = claim_prefix .. id end
    claims = redis.call('MGET', unpack(claim_keys))
  end
  for i, id in ipairs(picks) do
    -- The status move doubles as the test that the job is still Pending.
    if redis.call('SMOVE', pending, running, id) == 0 then
      passed = passed + 1
    else
      local n = #ids_out + 1
      ids_out[n], moved[n] = id, 1
      if type(texts[i]) == 'table' then
        -- Changed in place; the caller reads the document itself, outside this call.
        redis.call('SETRANGE', job_prefix .. id, texts[i][1], texts[i][2])
        docs_out[n] = ''
      else
        docs_out[n] = texts[i]
        written[#written + 1] = job_prefix .. id
        written[#written + 1] = texts[i]
      end
      if claims then
        local comma = string.find(epochs, ',', epoch_from, true)
        local epoch = string.sub(epochs, epoch_from, comma - 1)
        epoch_from = comma + 1
        -- A job that has an execution claim keeps it.
        if not claims[i] then
          claim_entries[#claim_entries + 1] = claim_at
          claim_entries[#claim_entries + 1] = id
          written[#written + 1] = claim_prefix .. id
          written[#written + 1] = claim_value .. epoch
          moved[n] = 2
        end
      end
    end
  end
  return go_on
end

if quota > 0 then walk_due(key, now, skip, quota, visit) end
if #ids_out > 0 then
  redis.call('ZREM', key, unpack(ids_out))
  redis.call('ZREM', shared, unpack(ids_out))
  if #claim_entries > 0 then redis.call('ZADD', claim_index, unpack(claim_entries)) end
  if #written > 0 then redis.call('MSET', unpack(written)) end
end
if #gone > 0 then
  redis.call('ZREM', key, unpack(gone))
  redis.call('ZREM', shared, unpack(gone))
end
return { ids_out, docs_out, moved, passed, more, handed_ids, handed_docs, handed_gates }
