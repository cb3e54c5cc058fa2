-- The job documents KEYS with their payloads left out ("payload":[]), each read without its payload's
-- values (read_job), false where a document is gone. A document not in the store's form comes whole,
-- for the caller's reader to judge.
-- KEYS: job:{id} (or archived:{id}) each.   Returns one entry per key.
local out = {}
for i, key in ipairs(KEYS) do
  local found, before, after, whole = read_job(key)
  if not found then
    out[i] = false
  elseif after then
    out[i] = before .. after
  else
    out[i] = whole
  end
end
return out
