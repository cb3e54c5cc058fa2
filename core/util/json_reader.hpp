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

// The parser's events for readers with rules of their own (the wire protocol's headers): members keep
// their order and repeats, integers and floats stay apart as written (-0 arrives as a float), and
// syntax faults are worded as a strict reader words them ("EOF while parsing an object",
// "expected `,` or `}`", "trailing comma", "invalid number", "number out of range", ...).
class Events {
public:
    virtual ~Events() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool integer(std::int64_t value) = 0;
    virtual bool unsigned_integer(std::uint64_t value) = 0;
    virtual bool floating(double value, std::string_view text) = 0;
    virtual bool string(std::string& value) = 0;
    virtual bool start_object() = 0;
    virtual bool key(std::string& name) = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;
    // True once the top-level value has closed: a fault after that is "trailing characters".
    virtual bool complete() const = 0;

    // A handler that refuses an event sets this and returns false; it is reported at the position
    // where reading stopped.
    std::string refusal;
};

// Feeds `text` to `events`. Containers nested deeper than `max_depth` (the top level is 1) fail with
// "recursion limit exceeded". Every fault is QueueError::Json with line and column.
Result<void> read_events(std::string_view text, Events& events, std::size_t max_depth);

}  // namespace kestro::json
