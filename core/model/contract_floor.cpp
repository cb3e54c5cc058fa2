#include "core/model/contract_floor.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestro {
namespace {

// The Unicode White_Space code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `i`; returns its length, 0 when it is not well formed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont >> 6) != 0x2) return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    out = c;
    return len;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    char32_t c = 0;
    while (start < s.size()) {
        std::size_t len = decode_at(s, start, c);
        if (len == 0 || !is_white_space(c)) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        std::size_t len = decode_at(s, begin, c);
        if (len != end - begin || !is_white_space(c)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

}  // namespace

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
    std::string_view digits = trim_white_space(stored);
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
