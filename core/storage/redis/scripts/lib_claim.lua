-- Prepended to every script that calls it. True when a stored claim value belongs to the caller:
-- its owner (everything before the last colon) is `owner` when one is given, and its epoch, when
-- both sides have one, is `epoch`.
local function claim_matches(claim, owner, epoch)
  local claim_owner = string.match(claim, '^(.*):') or claim
  if owner ~= '' and claim_owner ~= owner then return false end
  local claim_epoch = string.match(claim, ':%d+%.(%d+)$')
  return not (claim_epoch and epoch ~= '' and claim_epoch ~= epoch)
end

-- Why a write decided from a read of a job must not go ahead, or nil when it may: the document is
-- gone ('gone') or no longer the text read ('changed'), or, when the caller names its claim (owner
-- or epoch), a claim that is not the caller's holds the job ('claim_lost').
local function read_refusal(job_key, claim_key, read, owner, epoch)
  local current = redis.call('GET', job_key)
  if not current then return 'gone' end
  if current ~= read then return 'changed' end
  if owner ~= '' or epoch ~= '' then
    local claim = redis.call('GET', claim_key)
    if claim and not claim_matches(claim, owner, epoch) then return 'claim_lost' end
  end
  return nil
end

-- Takes a job's execution claim unless it has one: the claim-time index entry first, so a failing
-- write never leaves a claim the purge cannot find. True when taken.
local function take_claim(claim_key, index_key, at, id, value)
  if redis.call('EXISTS', claim_key) == 1 then return false end
  redis.call('ZADD', index_key, at, id)
  redis.call('SET', claim_key, value)
  return true
end
