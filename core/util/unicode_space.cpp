#include "core/util/unicode_space.hpp"

#include <cstddef>

namespace kestro {

namespace {

// Length of the UTF-8 white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (s.size() >= 3) {
        const unsigned cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
        if ((c & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80 &&
            (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
             cp == 0x205f || cp == 0x3000))
            return 3;
    }
    return 0;
}

// Length of the UTF-8 white-space character at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

}  // namespace kestro
