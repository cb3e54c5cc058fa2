-- Prepended to every script that calls it. True when a stored claim value belongs to the caller:
-- its owner (everything before the last colon) is `owner` when one is given, and its epoch, when
-- both sides have one, is `epoch`.
local function claim_matches(claim, owner, epoch)
  local claim_owner = string.match(claim, '^(.*):') or claim
  if owner ~= '' and claim_owner ~= owner then return false end
  local claim_epoch = string.match(claim, ':%d+%.(%d+)$')
  return not (claim_epoch and epoch ~= '' and claim_epoch ~= epoch)
end
