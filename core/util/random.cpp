#include "core/util/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

namespace kestro {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t seed_from_kernel() {
    std::uint64_t seed = 0;
    auto* out = reinterpret_cast<unsigned char*>(&seed);
    std::size_t got = 0;
    while (got < sizeof seed) {
        const ssize_t n = getrandom(out + got, sizeof seed - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No entropy syscall (very old kernel or seccomp): mix clock and thread identity instead.
            seed ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) << 1;
            break;
        }
    }
    return seed;
}

struct Xoshiro256 {
    std::array<std::uint64_t, 4> s{};

    Xoshiro256() {
        std::uint64_t x = seed_from_kernel();
        for (auto& word : s) word = splitmix64(x);
    }

    static std::uint64_t rotl(std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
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
