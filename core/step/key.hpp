#pragma once
// Step keys: "name#occurrence" for unkeyed steps, "name:key" for keyed ones. A name holds neither
// separator, so the two forms never collide and the name is always the text before the first one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"

namespace kestro::step {

inline constexpr std::size_t MAX_STEP_NAME_BYTES = 128;
inline constexpr std::size_t MAX_STEP_KEY_BYTES = 256;
inline constexpr std::size_t DISPLAY_KEEP_CHARS = 48;

namespace key {

Status validate_name(std::string_view name);
Result<std::string> derive_keyed(std::string_view name, std::string_view key);
// At most 48 characters (UTF-8 aware), else the first 48 and "…".
std::string truncate_for_display(std::string_view text);

}  // namespace key

Result<std::string> unkeyed_step_key(std::string_view name, std::uint32_t occurrence);

}  // namespace kestro::step
