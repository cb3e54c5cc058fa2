/*
 * Checks the limits and offsets of the paged listings, converts their keyset cursors to and from
 * text, and computes saturated age cutoffs; bad input raises ValueError before any storage call.
 */
#include "python/py_queue/paging.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/util/clock.hpp"

namespace kestro::py {

void check_limit_offset(std::int64_t limit, std::int64_t offset) {
    if (limit < 0 || offset < 0) raise_value_error("limit and offset must be non-negative");
}

void check_limit(std::int64_t limit) {
    if (limit < 0) raise_value_error("limit must be non-negative");
}

std::optional<KeysetCursor> parse_after(const std::optional<std::string>& after) {
    if (!after) return std::nullopt;
    auto cursor = parse_cursor(*after);
    if (!cursor) raise_value_error(cursor.error().message());
    return std::move(*cursor);
}

pyb::object next_cursor(std::size_t count, std::int64_t limit, std::int64_t last_key, const std::string& last_id) {
    // At limit 50, 50 items give a cursor and 49 give None. The zero check covers limit 0, where
    // an empty page would otherwise count as full.
    if (count == 0 || static_cast<std::int64_t>(count) < limit) return pyb::none();
    return pyb::str(fmt::format("{}:{}", last_key, last_id));
}

std::int64_t cutoff_before_now(std::int64_t seconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t ms = 0;
    // The builtin reports overflow instead of wrapping, and the sign of seconds picks the end to
    // clamp to.
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) ms = seconds < 0 ? kMin : kMax;
    std::int64_t cutoff = 0;
    // Subtracting a hugely negative ms overflows upwards, hence kMax for ms below zero.
    if (__builtin_sub_overflow(now_ms(), ms, &cutoff)) cutoff = ms < 0 ? kMax : kMin;
    return cutoff;
}

}  // namespace kestro::py
