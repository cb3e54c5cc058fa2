/*
 * Reduces a set of task keys to one short text that does not depend on the order of the input or
 * on repeated keys.
 */
#include "core/worker/registry_fingerprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace kestro::worker {

std::optional<std::string> registry_fingerprint(std::vector<std::string> keys) {
    if (keys.empty()) return std::nullopt;
    std::sort(keys.begin(), keys.end());  // byte order: char_traits compares as unsigned char
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto feed = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (const auto& key : keys) {
        // The length keeps key boundaries in the hash: without it {"ab", "c"} and {"a", "bc"}
        // would feed the same bytes.
        const std::uint64_t len = key.size();
        for (int shift = 56; shift >= 0; shift -= 8) feed(static_cast<unsigned char>(len >> shift));
        for (unsigned char c : key) feed(c);
    }
    return fmt::format("{:016x}", hash);
}

}  // namespace kestro::worker
