#pragma once
// A message's header shape as data: one table of fields per message kind, read by the header decoder
// and written by the header writer, so the two cannot disagree on names, order or widths.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/step_failure.hpp"

namespace kestro::protocol {

using Slot = std::variant<std::string*, std::optional<std::string>*, std::vector<std::string>*,  //
                          std::uint32_t*, std::int32_t*, std::int64_t*, std::optional<std::int64_t>*,  //
                          std::uint64_t*, std::optional<std::uint64_t>*, bool*, StepKind*,  //
                          std::optional<StepFailureKind>*>;

struct HeaderField {
    std::string_view name;
    Slot slot;
    // A header without the member is malformed; otherwise the slot keeps its initial value.
    bool required = true;
    // In the array form the field may be left off the end.
    bool may_end_array = false;
    // The writer leaves an absent optional member out instead of writing null.
    bool omit_when_absent = false;
};

using HeaderFields = std::span<const HeaderField>;

inline constexpr HeaderField required(std::string_view name, Slot slot) { return {name, slot, true, false, false}; }
// Absent or null reads as absent (or the default); written as null when absent.
inline constexpr HeaderField nullable(std::string_view name, Slot slot, bool may_end_array = false) {
    return {name, slot, false, may_end_array, false};
}
// Absent or null reads as absent; left out by the writer when absent.
inline constexpr HeaderField omittable(std::string_view name, Slot slot) { return {name, slot, false, true, true}; }

}  // namespace kestro::protocol
