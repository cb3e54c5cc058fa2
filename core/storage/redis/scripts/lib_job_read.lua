-- Prepended to every script that calls it. Reads a job document around its payload, so a decision
-- on a job (its status, times, namespace, prerequisites) costs about the same whatever its payload's
-- size. The store writes a job's payload as an array of byte values directly followed by its status:
-- `,"payload":[` opens it and the one `],"status":` of the document closes it (a `,"` never stands
-- inside a JSON string, whose quotes are escaped).

-- Every byte a script reads is copied twice over (into a reply, then into a Lua string), so a
-- document is read in parts: its first JOB_HEAD bytes (the whole of most documents), then, when its
-- payload runs on past them, a part from its end large enough to hold what follows the payload.
local JOB_HEAD = 2048
local JOB_TAILS = { 1024, 8192, 65536 }
local JOB_CLOSE = '],"status":'

-- Reads job document `key`; `head` is its first JOB_HEAD bytes when the caller read them already.
-- Returns false when there is no document; otherwise true, the text up to and including the
-- payload's opening bracket and the text from its closing bracket on (both nil for a document not in
-- the store's form), and the whole text, unless the payload runs on past the first JOB_HEAD bytes:
-- then the payload's values are not read at all.
local function read_job(key, head)
  local text = head or redis.call('GETRANGE', key, 0, JOB_HEAD - 1)
  if text == '' and redis.call('EXISTS', key) == 0 then return false end
  if #text == JOB_HEAD then
    local open = string.find(text, ',"payload":[', 1, true)
    if open and not string.find(text, JOB_CLOSE, 1, true) then
      for _, n in ipairs(JOB_TAILS) do
        local tail = redis.call('GETRANGE', key, -n, -1)
        local close = string.find(tail, JOB_CLOSE, 1, true)
        if close then return true, string.sub(text, 1, open + 11), string.sub(tail, close), nil end
        if #tail < n then break end
      end
    end
    -- Its payload ends early (the rest is other members), or it is not in the store's form.
    text = redis.call('GET', key)
  end
  local open = string.find(text, ',"payload":[', 1, true)
  local close = open and string.find(text, JOB_CLOSE, open + 11, true)
  if not close then return true, nil, nil, text end
  return true, string.sub(text, 1, open + 11), string.sub(text, close), text
end

-- The members after the payload (status on), decoded from `after` as read_job returns it; nil when
-- they do not read.
local function job_fields(after)
  if not after then return nil end
  local ok, fields = pcall(cjson.decode, '{' .. string.sub(after, 3))
  if ok and type(fields) == 'table' then return fields end
  return nil
end

-- A status as a document holds it: its name, or the object form whose one key is the name.
local function status_name(status)
  if type(status) == 'table' then status = next(status) end
  if type(status) ~= 'string' then return nil end
  return status
end

-- The members of job document `key`, its payload's values left out when it is in the store's form;
-- false when there is no document, nil when it does not read.
local function job_document_fields(key)
  local found, _, after, whole = read_job(key)
  if not found then return false end
  local fields = job_fields(after)
  if fields then return fields end
  local ok, doc = pcall(cjson.decode, whole or redis.call('GET', key))
  if ok and type(doc) == 'table' then return doc end
  return nil
end

-- The status name of job document `key`, read from its end; false when there is no document, nil
-- when it does not read.
local function job_status(key)
  local tail = redis.call('GETRANGE', key, -JOB_TAILS[1], -1)
  local close = string.find(tail, JOB_CLOSE, 1, true)
  local fields = close and job_fields(string.sub(tail, close))
  if not fields then
    fields = job_document_fields(key)
    if not fields then return fields end
  end
  return status_name(fields.status)
end

-- The part of a namespace's pending index key (pending_ns:{part}:{queue}) that names the namespace of
-- job document `key`: '-' for none (a document without a namespace member is of none, as its reader
-- takes it), else the namespace's length, a colon and its text. False when there is no document, nil
-- when it does not read.
local function pending_namespace_part(key)
  local fields = job_document_fields(key)
  if not fields then return fields end
  local ns = fields.namespace
  if ns == nil or ns == cjson.null then return '-' end
  if type(ns) == 'string' then return #ns .. ':' .. ns end
  return nil
end
