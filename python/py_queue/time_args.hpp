#pragma once
// Seconds from Python to milliseconds, with the overflow rules the job-creating methods share.
#include <cstdint>
#include <optional>

namespace kestro::py {

// value * 1000; ValueError `overflow_message` when it leaves the signed 64-bit range.
std::int64_t times_1000(std::int64_t value, const char* overflow_message);
// value * 1000, saturating at the signed 64-bit limits.
std::int64_t saturating_times_1000(std::int64_t value);
// Float seconds to whole milliseconds, truncated toward zero and saturating.
std::int64_t seconds_to_ms(double seconds);
// now + seconds for an argument called `name` that must be finite and not negative (-0.0 is 0):
// ValueError "{name} must be a finite non-negative number", "{name} too large" (only when
// `bounded`: above the largest signed 64-bit value divided by 1000) or "{name} too large, would
// overflow".
std::int64_t checked_offset(std::int64_t now, double seconds, const char* name, bool bounded);
// The batch form: an unusable offset is ignored and the sum saturates.
std::optional<std::int64_t> lenient_offset(std::int64_t now, std::optional<double> seconds);

}  // namespace kestro::py
