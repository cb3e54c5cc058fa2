#include "core/model/contract_floor.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/util/unicode_space.hpp"

namespace kestro {

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

Result<std::uint32_t> parse_contract_floor(std::string_view stored) {
    auto invalid = [&] {
        return std::unexpected(QueueError(QueueError::Config{fmt::format(
            "{} holds {}, which is not a contract level;              set it to a whole number to repair the floor",
            "contract:min_sdk", quoted_text(stored))}));
    };
    std::string_view digits = trim_unicode_space(stored);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return invalid();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace kestro
