#pragma once
// Keyset cursors of the paged listings: "{sort value}:{id}".
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"

namespace kestro {

struct KeysetCursor {
    std::int64_t sort_value;  // a creation, completion or failure time
    std::string id;
};

// Split at the first ":": a non-negative signed 64-bit decimal ("+" or "-" allowed, "-0" is 0), then a
// non-empty id that may hold further colons. Anything else is QueueError::Other "invalid cursor: {}".
Result<KeysetCursor> parse_cursor(std::string_view text);

}  // namespace kestro
