#pragma once
// Rate strings such as "100/m": a count per second, minute or hour.
#include <optional>
#include <string_view>

namespace kestro {

struct ParsedRate {
    double count;       // the bucket capacity
    double per_second;  // the refill rate
};

// "count/unit" with exactly one "/", white space (Unicode) trimmed around both pieces; count is a
// decimal floating-point number (inf, infinity and nan in any case too), unit one of s, sec, second,
// m, min, minute, h, hr, hour (lower case only). Anything else gives nothing. Zero, negative and
// non-finite counts are returned as they are: each caller decides what it accepts.
std::optional<ParsedRate> parse_rate(std::string_view text);

}  // namespace kestro
