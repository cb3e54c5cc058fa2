-- Whether each job document of KEYS belongs to namespace ARGV[1], read from the document's end, where
-- the store writes the namespace behind every long field but the debounce key: a count by namespace
-- costs a few hundred bytes of each document, whatever its payload and result, and sends one
-- character per document.
-- KEYS: job:{id} (or archived:{id}) each.
-- ARGV: 1 the namespace (its text)  2 the same as the store writes it in a document (JSON)
-- Returns a string of one character per key: '1' of the namespace, '0' of another, no namespace or
-- gone, '?' where the document's end does not tell (the caller reads it whole).
local TAILS = { 128, 4096, 65536 }
local wanted, written = ARGV[1], ARGV[2]

-- The namespace the tail of a document names: its text, false for none, nil when the tail does not
-- tell. A `,"` never stands inside a JSON string (its quotes are escaped), and payload and result are
-- arrays of numbers: the one `,"namespace":` found is the document's own key.
local function namespace_in(tail)
  local at = string.find(tail, ',"namespace":', 1, true)
  if not at then return nil end
  local from = at + 13
  if string.sub(tail, from, from + 3) == 'null' then return false end
  if string.sub(tail, from, from) ~= '"' then return nil end
  -- Most documents hold the namespace as the store writes it: compared as bytes, not decoded.
  local next_at = from + #written
  if string.sub(tail, from, next_at - 1) == written then
    local after = string.sub(tail, next_at, next_at)
    if after == ',' or after == '}' then return wanted end
  end
  local i = from + 1
  while true do
    local quote = string.find(tail, '"', i, true)
    if not quote then return nil end
    local b = quote - 1
    while b > from and string.byte(tail, b) == 92 do b = b - 1 end
    if (quote - 1 - b) % 2 == 0 then
      -- A string without escapes holds its text as it is.
      local body = string.sub(tail, from + 1, quote - 1)
      if not string.find(body, '\\', 1, true) then return body end
      local ok, text = pcall(cjson.decode, string.sub(tail, from, quote))
      if ok and type(text) == 'string' then return text end
      return nil
    end
    i = quote + 1
  end
end

local out = {}
for i, key in ipairs(KEYS) do
  local flag = '?'
  for _, n in ipairs(TAILS) do
    local tail = redis.call('GETRANGE', key, -n, -1)
    if tail == '' then
      flag = '0'
      break
    end
    local ns = namespace_in(tail)
    if ns ~= nil then
      flag = (ns == wanted) and '1' or '0'
      break
    end
    if #tail < n then break end
  end
  out[i] = flag
end
return table.concat(out)
