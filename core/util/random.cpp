/*
 * Seeds one generator per thread from fill_random on that thread's first call; after that, numbers
 * come from arithmetic alone, with no lock or system call.
 */
#include "core/util/random.hpp"

#include <array>

#include "core/util/uuid.hpp"

namespace kestro {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct Xoshiro256 {
    std::array<std::uint64_t, 4> s{};

    Xoshiro256() {
        std::array<std::uint8_t, 8> seed{};
        fill_random(seed);
        std::uint64_t x = 0;
        for (auto b : seed) x = (x << 8) | b;
        // The mixing maps different inputs to different outputs, so the four words differ and
        // cannot all be zero. An all-zero state would yield zeros forever.
        for (auto& word : s) word = splitmix64(x);
    }

    static std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        // The order matters: later lines use words already updated above, and t must hold the old
        // s[1].
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

}  // namespace

std::uint64_t random_u64() {
    thread_local Xoshiro256 generator;
    return generator.next();
}

std::uint64_t random_below(std::uint64_t bound) { return bound == 0 ? 0 : random_u64() % bound; }

}  // namespace kestro
