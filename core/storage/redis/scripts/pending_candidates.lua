-- The due entries of a pending set from `skip` on, at most `limit`, with their documents (see
-- pending_window).
-- KEYS: 1 queue:{q}:pending   ARGV: 1 now (ms)  2 skip  3 limit  4 the job key prefix (job:)
-- Returns { ids, documents }.
return pending_window(KEYS[1], tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), ARGV[4])
