#pragma once
// Argument checks and conversions shared by the paged listings and the age-based sweeps.
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/cursor.hpp"
#include "python/call_frame.hpp"

namespace kestro::py {

// Offset pages: ValueError "limit and offset must be non-negative".
void check_limit_offset(std::int64_t limit, std::int64_t offset);
// Keyset pages: ValueError "limit must be non-negative".
void check_limit(std::int64_t limit);
// A given `after` as a cursor; ValueError with the parser's message when it is malformed.
std::optional<KeysetCursor> parse_after(const std::optional<std::string>& after);
// "{key}:{id}" of the last item of a full page, else None: a full page always carries a cursor,
// and the call with it returns an empty page.
pyb::object next_cursor(std::size_t count, std::int64_t limit, std::int64_t last_key, const std::string& last_id);
// now - seconds * 1000, saturating at both ends: a cutoff never fails.
std::int64_t cutoff_before_now(std::int64_t seconds);

}  // namespace kestro::py
