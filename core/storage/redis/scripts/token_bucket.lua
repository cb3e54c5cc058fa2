-- Takes one token from a bucket, refilled by the caller's clock. KEYS: 1 rate_limit:{key}
-- ARGV: 1 now  2 max_tokens  3 refill_rate per second  4 bucket name
local now = tonumber(ARGV[1])
local max_tokens = tonumber(ARGV[2])
local rate = tonumber(ARGV[3])
local tokens = max_tokens
local last = now
local stored = redis.call('GET', KEYS[1])
if stored then
  local doc = cjson.decode(stored)
  tokens = tonumber(doc.tokens)
  last = tonumber(doc.last_refill)
  if tokens == nil or last == nil then return redis.error_reply('malformed token bucket') end
end
local elapsed = math.max(0, now - last)
tokens = math.min(max_tokens, tokens + (elapsed / 1000.0) * rate)
local taken = 0
if tokens >= 1.0 then
  tokens = tokens - 1.0
  taken = 1
end
redis.call('SET', KEYS[1], cjson.encode({key = ARGV[4], tokens = tokens, max_tokens = max_tokens,
                                         refill_rate = rate, last_refill = now}))
return taken
