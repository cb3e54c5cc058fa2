-- Frees a unique key only while it still names this job. KEYS: 1 pointer  ARGV: 1 job id
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
