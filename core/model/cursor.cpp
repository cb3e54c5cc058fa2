/*
 * Splits a listing cursor into its sort value and id, with one shared error for every malformed
 * form.
 */
#include "core/model/cursor.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kestro {

Result<KeysetCursor> parse_cursor(std::string_view text) {
    const auto invalid = [&] { return fail(QueueError::Other{fmt::format("invalid cursor: {}", text)}); };
    // Only the first colon separates, so "5:a:b" gives 5 and the id "a:b".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return invalid();
    std::string_view number = text.substr(0, colon);
    const std::string_view id = text.substr(colon + 1);
    if (id.empty()) return invalid();
    // from_chars takes a leading "-" but not "+"; a second sign must still fail.
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        // Without this test "+-0" would go on as "-0" and be accepted as 0.
        if (number.starts_with('-')) return invalid();
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The end check refuses trailing characters, as in "12x", which from_chars alone would read as
    // 12.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || value < 0) return invalid();
    return KeysetCursor{value, std::string(id)};
}

}  // namespace kestro
