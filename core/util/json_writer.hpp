#pragma once
// Compact JSON in field order: every key written, absent values as null, bytes as arrays of decimal
// byte values, doubles always with a fractional part (1.0) and non-finite doubles as null.
#include <cstdint>
#include <span>
#include <string>

#include "core/model/queue_error.hpp"
#include "core/util/json_fields.hpp"

namespace kestro::json {

// The table's fields as one object, in table order.
Ordered to_value(Fields fields);

// Compact text of a document. Fails (QueueError::Json) only on text that is not valid UTF-8.
Result<std::string> dump(const Ordered& value);
Result<void> append(std::string& out, const Ordered& value);

// The table's fields as one object appended to `out`, the same text as dump(to_value(fields)), with
// byte arrays written straight from the bytes. On failure `out` is left as it was.
Result<void> append_object(std::string& out, Fields fields);

// "[1,2,3]": bytes as the array of their values, appended to `out` (grown once, to the exact size).
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes);
// The same array's values without its brackets ("1,2,3"), for writing it in pieces: a piece after
// others starts with a comma (`after_others`). byte_values_size is the length of a piece's values.
void append_byte_values(std::string& out, std::span<const std::uint8_t> bytes, bool after_others);
std::size_t byte_values_size(std::span<const std::uint8_t> bytes);

// Shorthand for dump(to_value(fields)).
Result<std::string> write_object(Fields fields);

}  // namespace kestro::json
