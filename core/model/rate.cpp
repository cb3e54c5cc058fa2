/*
 * Turns text such as "90/m" into a count and a rate per second. parse_rate splits at the slash,
 * trims both pieces and gives the left one to parse_number and the right one to unit_seconds; if
 * either fails, the whole result is empty. The number's form is checked by hand before
 * std::from_chars converts it, so the accepted grammar is the one spelled out here. No state is
 * kept between calls.
 */
#include "core/model/rate.hpp"
#include "core/util/unicode_space.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kestro {

namespace {

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

// Only a is lowered, so b must already be lower case, as the literals passed below are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // std::tolower is undefined for negative values other than EOF, so each char goes through
    // unsigned char first.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// An empty piece passes, so callers test for emptiness where it matters.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number: sign, digits with an optional fraction (either side may be empty, not both),
// an optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_number(std::string_view s) {
    bool negative = false;
    // The sign comes off first because std::from_chars takes no leading plus. A second sign, as in
    // "+-5", then fails the digit check.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

    std::string_view mantissa = s, exponent;
    bool has_exponent = false;
    if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
        mantissa = s.substr(0, e);
        exponent = s.substr(e + 1);
        has_exponent = true;
    }
    const std::size_t dot = mantissa.find('.');
    // Without a dot, substr runs to the end and the fraction stays empty. "5." and ".5" pass the
    // checks below, while "." does not.
    const std::string_view whole = mantissa.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!all_digits(whole) || !all_digits(fraction)) return std::nullopt;
    bool negative_exponent = false;
    if (has_exponent) {
        std::string_view digits = exponent;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative_exponent = digits[0] == '-';
            digits.remove_prefix(1);
        }
        // "1e" and "1e+" stop here, since an exponent needs at least one digit.
        if (digits.empty() || !all_digits(digits)) return std::nullopt;
    }

    double value = 0;
    // s has lost its sign but still holds the exponent, so "-2e3" converts 2e3 and is negated at
    // the end.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinite and too small is zero, as a float literal rounds.
        value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<double> unit_seconds(std::string_view unit) {
    if (unit == "s" || unit == "sec" || unit == "second") return 1.0;
    if (unit == "m" || unit == "min" || unit == "minute") return 60.0;
    if (unit == "h" || unit == "hr" || unit == "hour") return 3600.0;
    return std::nullopt;
}

}  // namespace

std::optional<ParsedRate> parse_rate(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    const auto count = parse_number(trim(text.substr(0, slash)));
    if (!count) return std::nullopt;
    const auto seconds = unit_seconds(trim(text.substr(slash + 1)));
    if (!seconds) return std::nullopt;
    // "90/m" gives a count of 90 and 90 / 60 = 1.5 per second.
    return ParsedRate{*count, *count / *seconds};
}

}  // namespace kestro
