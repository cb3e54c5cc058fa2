/*
 * Reads the stored floor by trimming it, dropping one plus sign and adding up digits; every
 * failure quotes the text as it was before trimming.
 */
#include "core/model/contract_floor.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/util/quoted_text.hpp"
#include "core/util/unicode_space.hpp"

namespace kestro {

Result<std::uint32_t> parse_contract_floor(std::string_view stored) {
    auto invalid = [&] {
        return std::unexpected(QueueError(QueueError::Config{fmt::format(
            "{} holds {}, which is not a contract level;              set it to a whole number to repair the floor",
            "contract:min_sdk", quoted_text(stored))}));
    };
    std::string_view digits = trim_unicode_space(stored);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Catches text that was empty, only white space or a lone "+"; the loop would otherwise yield
    // 0.
    if (digits.empty()) return invalid();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit also keeps the 64-bit sum from wrapping: 4294967295 passes,
        // 4294967296 is refused.
        if (value > std::numeric_limits<std::uint32_t>::max()) return invalid();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace kestro
