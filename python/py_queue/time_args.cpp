/*
 * Turns second counts into milliseconds and into absolute times without letting signed arithmetic
 * overflow. Whole seconds go through a checked multiplication, float seconds through
 * seconds_to_ms, and the two offset functions add that result to the caller's clock reading. The
 * strict forms raise ValueError, while the others saturate or return nothing. No state is kept.
 */
#include "python/py_queue/time_args.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "python/call_frame.hpp"

namespace kestro::py {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The largest signed 64-bit integer divided by 1000, as a float.
constexpr double kMaxSeconds = 9223372036854776.0;

}  // namespace

std::int64_t times_1000(std::int64_t value, const char* overflow_message) {
    std::int64_t out = 0;
    // The builtin returns true on overflow and leaves a wrapped value in out, which must not be
    // used then.
    if (__builtin_mul_overflow(value, std::int64_t{1000}, &out)) raise_value_error(overflow_message);
    return out;
}

std::int64_t saturating_times_1000(std::int64_t value) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(value, std::int64_t{1000}, &out)) return value < 0 ? kMin : kMax;
    return out;
}

std::int64_t seconds_to_ms(double seconds) {
    // Truncation drops part milliseconds: 0.0015 seconds is 1.5 and becomes 1. NaN would slip past
    // both comparisons below into an undefined cast, so callers must test for finite input first,
    // as both offset functions do.
    double ms = std::trunc(seconds * 1000.0);
    // As a double this literal rounds up to 2^63, one past the largest integer, so equality must
    // saturate too.
    if (ms >= 9223372036854775807.0) return kMax;
    if (ms <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(ms);
}

std::int64_t checked_offset(std::int64_t now, double seconds, const char* name, bool bounded) {
    if (!std::isfinite(seconds) || seconds < 0.0)
        raise_value_error(std::string(name) + " must be a finite non-negative number");
    if (bounded && seconds > kMaxSeconds) raise_value_error(std::string(name) + " too large");
    std::int64_t at = 0;
    // Without the bound, a huge value such as 1e300 first saturates in seconds_to_ms and is then
    // caught here for any positive now.
    if (__builtin_add_overflow(now, seconds_to_ms(seconds), &at))
        raise_value_error(std::string(name) + " too large, would overflow");
    return at;
}

std::optional<std::int64_t> lenient_offset(std::int64_t now, std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return std::nullopt;
    std::int64_t at = 0;
    // The offset is not negative, so the sum can only overflow upwards and the maximum is the
    // right limit.
    if (__builtin_add_overflow(now, seconds_to_ms(*seconds), &at)) return kMax;
    return at;
}

}  // namespace kestro::py
