-- Copies a slice of a queue's shared pending index into its namespaces' own indexes, for a store
-- written before those existed. Each entry goes in with its score, in the same call that sees it in
-- the shared index, so an entry copied is one the shared index held at that moment; an entry whose
-- document is gone or does not read is left to the shared index alone.
-- KEYS: 1 queue:{q}:pending
-- ARGV: 1 the ZSCAN cursor  2 the job key prefix (job:)  3 what every namespace index key starts
--       with (pending_ns:)  4 the queue  5 the entries to look at
-- Returns { the next cursor ("0" when the walk is over), the entries copied }.
local scanned = redis.call('ZSCAN', KEYS[1], ARGV[1], 'COUNT', ARGV[5])
local entries = scanned[2]
local copied = 0
for i = 1, #entries, 2 do
  local id, score = entries[i], entries[i + 1]
  local part = pending_namespace_part(ARGV[2] .. id)
  if part then
    redis.call('ZADD', ARGV[3] .. part .. ':' .. ARGV[4], score, id)
    copied = copied + 1
  end
end
return { scanned[1], copied }
