-- Gives one token back to a bucket: refilled to now at its stored rate, then one token more, capped at
-- its stored capacity. A missing bucket is not created. KEYS: 1 rate_limit:{key}  ARGV: 1 now
-- Returns 1 when the bucket gained, 0 when it is missing or was full.
local stored = redis.call('GET', KEYS[1])
if not stored then return 0 end
local now = tonumber(ARGV[1])
local doc = cjson.decode(stored)
local tokens = tonumber(doc.tokens)
local last = tonumber(doc.last_refill)
local max_tokens = tonumber(doc.max_tokens)
local rate = tonumber(doc.refill_rate)
if tokens == nil or last == nil or max_tokens == nil or rate == nil then
  return redis.error_reply('malformed token bucket')
end
tokens = math.min(max_tokens, tokens + (math.max(0, now - last) / 1000.0) * rate)
local gained = 0
if tokens < max_tokens then gained = 1 end
doc.tokens = math.min(max_tokens, tokens + 1.0)
doc.last_refill = now
redis.call('SET', KEYS[1], cjson.encode(doc))
return gained
