/*
 * Works byte by byte in one pass, so multi-byte UTF-8 passes through unchanged while quotes,
 * backslashes and control bytes turn into escapes.
 */
#include "core/util/quoted_text.hpp"

#include <fmt/format.h>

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

}  // namespace kestro
