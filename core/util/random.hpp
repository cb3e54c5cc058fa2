#pragma once
// Fast random numbers for jitter and the like: a per-thread xoshiro256** generator seeded from the
// kernel's entropy. Not for secrets.
#include <cstdint>

namespace kestro {

std::uint64_t random_u64();

// random_u64() mod bound; 0 when bound is 0, so a computed range of 0 never divides by zero.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace kestro
