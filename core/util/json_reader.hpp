#pragma once
// Strict JSON reading into records described by field tables (json_fields.hpp), on nlohmann's SAX
// interface so no document tree is built for records.
//
// Accepted and refused, beyond JSON syntax:
// - keys in any order; a key given twice (known or not) fails with "duplicate field `{}`";
// - a required key that is missing fails with "missing field `{}`" when its object closes;
// - an unknown key is skipped with its value, however deep;
// - integers must fit their target's width and must be written without fraction or exponent;
// - null only where the target is optional (a double reads null as NaN, which is how it is written);
// - nothing but white space may follow the document ("trailing characters").
// Errors are QueueError::Json carrying line and column (1-based bytes) of where reading stopped.
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"
#include "core/util/json_fields.hpp"

namespace kestro::json {

struct ReadOptions {
    // What the document was expected to be, for "invalid type: ..., expected {}".
    std::string_view expecting = "a JSON object";
    // Also accept an array holding the values in field order; trailing optional values may be left out.
    bool accept_array = false;
    // fmt templates with one "{}" for the key; callers with their own wording (the wire protocol) swap them.
    std::string_view missing_field = "missing field `{}`";
    std::string_view duplicate_field = "duplicate field `{}`";
};

Result<void> read_object(std::string_view text, Fields fields, const ReadOptions& options = {});

// The same rules over a document already parsed (for example a ValueTarget); errors carry no position.
Result<void> read_parsed_object(const Ordered& value, Fields fields, const ReadOptions& options = {});

// Any JSON document, with duplicate keys refused and nothing after it.
Result<Ordered> read_value(std::string_view text);

}  // namespace kestro::json
