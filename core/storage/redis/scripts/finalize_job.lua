-- Moves one job from its live keys to the archive (lib_finalize.lua gives the checks, KEYS and ARGV).
return finalize_one(KEYS, ARGV)
