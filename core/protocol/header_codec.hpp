#pragma once
// The rules shared by both message sets: reading a header into a kind chosen by its "type" member
// (object form, or the array form by position), and writing one as compact JSON.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"
#include "core/protocol/header_fields.hpp"

namespace kestro::protocol {

struct MessageSet {
    std::span<const std::string_view> types;
    // Fixed description of the set, for a header that is no object and no array.
    std::string_view description;
    // Makes the kind with this index and hands its field table to `fill`.
    std::function<Result<void>(std::size_t kind, const std::function<Result<void>(HeaderFields)>& fill)> build;
};

// Decodes `header` (its line feed allowed) against `set`; `build` is called once with the chosen kind.
Result<void> decode_header(std::string_view header, const MessageSet& set);

// Appends one member to a compact object being written; `first` tracks whether a comma is due.
void write_header_member(std::string& out, bool& first, std::string_view key, const Slot& value);
void write_json_string(std::string& out, std::string_view text);

// "{" "type", then every field (omittable ones only when present), "}".
std::string write_header(std::string_view type, HeaderFields fields);

}  // namespace kestro::protocol
