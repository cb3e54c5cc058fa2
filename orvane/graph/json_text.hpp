#pragma once
// A small strict JSON reader for the graph format: one value, JSON white space around it, nesting
// up to 128 levels. Every value remembers where it starts and ends, so the graph reader can report
// its own faults ("missing field", "invalid type", ...) at a position like the syntax faults.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::json_text {

struct Value {
    enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    bool integral = false;   // the number was written without fraction or exponent
    double number = 0.0;
    std::string text;        // a string's decoded value; a number as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in document order, repeats kept
    std::size_t begin = 0;   // byte offsets into the document
    std::size_t end = 0;
};

// A fault's text, ending with " at line {} column {}".
using Error = std::string;

std::expected<Value, Error> parse(std::string_view document);

// "{message} at line {} column {}" for byte offset `offset` of `document` (1-based line and column).
Error at(std::string_view document, std::size_t offset, std::string_view message);

// How a value is named in "invalid type: {}, expected {}".
std::string describe(const Value& value);

}  // namespace orvane::json_text
