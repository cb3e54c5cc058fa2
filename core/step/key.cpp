/*
 * Builds the text keys that identify durable steps and rejects names and keys that would make them
 * ambiguous or too long. Both builders run validate_name before formatting, so the name part of a
 * finished key is never empty and holds no separator. Error messages quote names and keys through
 * truncate_for_display to stay short.
 */
#include "core/step/key.hpp"

#include <fmt/format.h>

namespace kestro::step {

namespace key {

std::string truncate_for_display(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes only; continuation bytes (10xxxxxx) belong to the character before.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Tested on reaching the lead byte of the 49th character, so a text of exactly 48 comes
        // back whole and the cut never splits a character.
        if (chars == DISPLAY_KEEP_CHARS) return std::string(text.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(text);
}

Status validate_name(std::string_view name) {
    if (name.empty()) return fail(QueueError::Config{"a step name must not be empty"});
    // The limit counts bytes, not characters: 50 three-byte characters make 150 bytes and are
    // refused.
    if (name.size() > MAX_STEP_NAME_BYTES)
        return fail(QueueError::Config{fmt::format("step name '{}' is {} bytes, over the {} byte limit",
                                                   truncate_for_display(name), name.size(), MAX_STEP_NAME_BYTES)});
    for (std::string_view sep : {"#", ":"})
        if (name.find(sep) != std::string_view::npos)
            return fail(QueueError::Config{fmt::format("step name '{}' contains '{}', which separates a name from its key",
                                                       truncate_for_display(name), sep)});
    return {};
}

Result<std::string> derive_keyed(std::string_view name, std::string_view key) {
    KESTRO_TRY(validate_name(name));
    if (key.empty())
        return fail(QueueError::Config{fmt::format(
            "step '{}' was given an empty key; omit the key to number it by occurrence", truncate_for_display(name))});
    if (key.size() > MAX_STEP_KEY_BYTES)
        return fail(QueueError::Config{fmt::format("key '{}' of step '{}' is {} bytes, over the {} byte limit",
                                                   truncate_for_display(key), truncate_for_display(name), key.size(),
                                                   MAX_STEP_KEY_BYTES)});
    // The key itself may contain separators, because only the first one ends the name: "send" with
    // key "a:b" gives "send:a:b".
    return fmt::format("{}:{}", name, key);
}

}  // namespace key

Result<std::string> unkeyed_step_key(std::string_view name, std::uint32_t occurrence) {
    KESTRO_TRY(key::validate_name(name));
    return fmt::format("{}#{}", name, occurrence);
}

}  // namespace kestro::step
