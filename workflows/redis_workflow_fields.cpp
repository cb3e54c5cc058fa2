// Reading the Redis workflow hashes: the reply of HGETALL as a field map, and the run and node
// records built from it field by field.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/storage/sql/builder/row_reader.hpp"
#include "workflows/redis_workflow_storage.hpp"

namespace kestro::workflows {

namespace {

// These names appear only in error texts. The return after the switch covers a value outside the
// listed types.
std::string_view type_name(redis::Reply::Type t) {
    switch (t) {
    case redis::Reply::Type::Nil: return "nil";
    case redis::Reply::Type::Integer: return "int";
    case redis::Reply::Type::String: return "bulk-string";
    case redis::Reply::Type::Status: return "status";
    case redis::Reply::Type::Error: return "error";
    case redis::Reply::Type::Array: return "bulk";
    }
    return "unknown";
}

QueueError incompatible(const redis::Reply& value, std::string_view wanted) {
    return message_error(fmt::format("Incompatible type - Response type {} not convertible to {}",
                                     type_name(value.type), wanted));
}

// Renders a reply for an error message, calling itself for nested arrays: an array of the string
// id and the integer 7 gives "array(bulk-string('id'), int(7))".
std::string render(const redis::Reply& r) {
    switch (r.type) {
    case redis::Reply::Type::Nil: return "nil";
    case redis::Reply::Type::Integer: return fmt::format("int({})", r.integer);
    case redis::Reply::Type::String: return fmt::format("bulk-string('{}')", r.str);
    case redis::Reply::Type::Status: return fmt::format("status({})", r.str);
    case redis::Reply::Type::Error: return fmt::format("error({})", r.str);
    case redis::Reply::Type::Array: {
        std::string out = "array(";
        for (std::size_t i = 0; i < r.elements.size(); ++i) {
            if (i) out += ", ";
            out += render(r.elements[i]);
        }
        return out + ")";
    }
    }
    return "?";
}

// Decimal digits with one optional leading sign, nothing else, within T's range; the error names
// what is wrong with the text.
template <class T>
std::expected<T, std::string_view> parse_integer(std::string_view text) {
    // Empty input gets its own message; a lone sign passes this test and is caught below, once the
    // sign has been removed.
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    const bool negative = text.front() == '-';
    std::string_view digits = text;
    if (text.front() == '+' || text.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    // Checked before from_chars, which stops quietly at the first character it can't use and would
    // read "+-5" as -5 once the plus is gone.
    for (char ch : digits)
        if (ch < '0' || ch > '9') return std::unexpected("invalid digit found in string");
    // from_chars takes the "-" but not a "+".
    std::string_view parsed = negative ? text : digits;
    T v{};
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), v);
    // Only the range can still fail for well-formed digits. As a 32-bit value, "2147483648" is too
    // large and "-2147483649" too small.
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    if (ec != std::errc{} || end != parsed.data() + parsed.size()) return std::unexpected("invalid digit found in string");
    return v;
}

// The pointer refers into the map and is good only while that entry stays there; null means the
// field is absent.
const redis::Reply* find(const RedisWorkflowStorage::FieldMap& fields, std::string_view name) {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
}

// The field must be present and convertible to text. A field that is present but nil fails as
// well, with the type error of value_text instead of the missing-field one.
Result<std::string> required_text(const RedisWorkflowStorage::FieldMap& fields, std::string_view name) {
    auto value = RedisWorkflowStorage::required_field(fields, name);
    if (!value) return fail(std::move(value).error());
    return RedisWorkflowStorage::value_text(**value);
}

// None when the field is absent or nil; an empty string counts as a value and comes back as such.
Result<std::optional<std::string>> optional_text(const RedisWorkflowStorage::FieldMap& fields, std::string_view name) {
    return RedisWorkflowStorage::optional_value_text(find(fields, name));
}

// Absent or nil gives none, but text that is present must be a whole number: an empty string is an
// error here, not none.
Result<std::optional<std::int64_t>> optional_i64(const RedisWorkflowStorage::FieldMap& fields, std::string_view name) {
    auto text = optional_text(fields, name);
    if (!text) return fail(std::move(text).error());
    if (!*text) return std::optional<std::int64_t>();
    auto v = RedisWorkflowStorage::parse_i64_field(**text);
    if (!v) return fail(std::move(v).error());
    return std::optional<std::int64_t>(*v);
}

}  // namespace

// Expects the flat array form of the reply, where names and values alternate: [id, r1, state,
// running] gives two fields. Nil and an empty array both give an empty map, so it is the required
// fields of the record parsers that fail for a missing hash.
Result<RedisWorkflowStorage::FieldMap> RedisWorkflowStorage::hash_reply_fields(const redis::Reply& reply) {
    FieldMap out;
    if (reply.is_nil()) return out;
    if (!reply.is_array()) return fail(QueueError::Serialization{"unexpected HASH reply: " + render(reply)});
    // An odd last element has no value and is passed over; a repeated name keeps the later value.
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
        // Only the names are converted to text here. Values are kept as raw replies, so one of the
        // wrong type causes an error only when its field is read.
        auto name = value_text(reply.elements[i]);
        if (!name) return fail(std::move(name).error());
        out.insert_or_assign(std::move(*name), reply.elements[i + 1]);
    }
    return out;
}

// Checks presence alone; the type is left to whichever conversion the caller applies. The pointer
// refers into `fields`, which must outlive its use.
Result<const redis::Reply*> RedisWorkflowStorage::required_field(const FieldMap& fields, std::string_view name) {
    const redis::Reply* value = find(fields, name);
    if (value == nullptr) return fail(QueueError::Serialization{fmt::format("missing field '{}'", name)});
    return value;
}

Result<std::string> RedisWorkflowStorage::value_text(const redis::Reply& value) {
    switch (value.type) {
    case redis::Reply::Type::String:
    case redis::Reply::Type::Status:
        // The text must be valid UTF-8; value_bytes takes the same reply without this check, so
        // binary content has to be read through that one.
        if (!sql::valid_utf8(value.str)) return fail(incompatible(value, "string (invalid utf-8)"));
        return value.str;
    // An integer reply is accepted as its decimal text, so a number reads the same whether it
    // arrives as an integer or as a string.
    case redis::Reply::Type::Integer: return std::to_string(value.integer);
    default: return fail(incompatible(value, "string"));
    }
}

// Takes a pointer so that an absent field (null) and a nil value fold into the same none; anything
// else must convert or the call fails.
Result<std::optional<std::string>> RedisWorkflowStorage::optional_value_text(const redis::Reply* value) {
    if (value == nullptr || value->is_nil()) return std::optional<std::string>();
    auto text = value_text(*value);
    if (!text) return fail(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

// Copies the bytes as they are, with no encoding check. An integer becomes its decimal digits, not
// its binary form: 42 gives the two bytes '4' and '2'.
Result<Bytes> RedisWorkflowStorage::value_bytes(const redis::Reply& value) {
    switch (value.type) {
    case redis::Reply::Type::String:
    case redis::Reply::Type::Status: return Bytes(value.str.begin(), value.str.end());
    case redis::Reply::Type::Integer: {
        const std::string text = std::to_string(value.integer);
        return Bytes(text.begin(), text.end());
    }
    default: return fail(incompatible(value, "bytes"));
    }
}

// The error quotes the text and the reason, as in "invalid i32 '12a': invalid digit found in
// string".
Result<std::int32_t> RedisWorkflowStorage::parse_i32_field(std::string_view text) {
    auto v = parse_integer<std::int32_t>(text);
    if (!v) return fail(QueueError::Serialization{fmt::format("invalid i32 '{}': {}", text, v.error())});
    return *v;
}

Result<std::int64_t> RedisWorkflowStorage::parse_i64_field(std::string_view text) {
    auto v = parse_integer<std::int64_t>(text);
    if (!v) return fail(QueueError::Serialization{fmt::format("invalid i64 '{}': {}", text, v.error())});
    return *v;
}

// Builds the run field by field and returns the first error, dropping what was filled in so far.
// The fields id, definition_id, state and created_at are required; the others become none when
// absent or nil.
Result<WorkflowRun> RedisWorkflowStorage::parse_run_hash(const FieldMap& fields) {
    WorkflowRun run;
    auto id = required_text(fields, "id");
    if (!id) return fail(std::move(id).error());
    run.id = std::move(*id);
    auto def = required_text(fields, "definition_id");
    if (!def) return fail(std::move(def).error());
    run.definition_id = std::move(*def);
    auto params = optional_text(fields, "params");
    if (!params) return fail(std::move(params).error());
    run.params = std::move(*params);
    auto state = required_text(fields, "state");
    if (!state) return fail(std::move(state).error());
    // The state field has to exist, but a text that names no state is no error and reads as
    // pending.
    run.state = stored_run_state(*state);
    auto started = optional_i64(fields, "started_at");
    if (!started) return fail(std::move(started).error());
    run.started_at = *started;
    auto completed = optional_i64(fields, "completed_at");
    if (!completed) return fail(std::move(completed).error());
    run.completed_at = *completed;
    // Each pair ties a field name to the member it fills, so the three optional texts share one
    // read and one error path.
    for (auto [name, slot] : {std::pair{"error", &run.error}, std::pair{"parent_run_id", &run.parent_run_id},
                              std::pair{"parent_node_name", &run.parent_node_name}}) {
        auto text = optional_text(fields, name);
        if (!text) return fail(std::move(text).error());
        *slot = std::move(*text);
    }
    // Read as required text and then parsed, because optional_i64 would let a missing created_at
    // through as none.
    auto created = required_text(fields, "created_at");
    if (!created) return fail(std::move(created).error());
    auto created_at = parse_i64_field(*created);
    if (!created_at) return fail(std::move(created_at).error());
    run.created_at = *created_at;
    return run;
}

// Works like parse_run_hash, with id, run_id, node_name and status required. Any other field may
// be absent, but one that is present and malformed fails the whole node.
Result<WorkflowNode> RedisWorkflowStorage::parse_node_hash(const FieldMap& fields) {
    WorkflowNode node;
    for (auto [name, slot] : {std::pair{"id", &node.id}, std::pair{"run_id", &node.run_id},
                              std::pair{"node_name", &node.node_name}}) {
        auto text = required_text(fields, name);
        if (!text) return fail(std::move(text).error());
        *slot = std::move(*text);
    }
    auto job_id = optional_text(fields, "job_id");
    if (!job_id) return fail(std::move(job_id).error());
    node.job_id = std::move(*job_id);
    auto status = required_text(fields, "status");
    if (!status) return fail(std::move(status).error());
    // An unknown status text reads as pending, as with the run's state.
    node.status = stored_node_status(*status);
    auto result_hash = optional_text(fields, "result_hash");
    if (!result_hash) return fail(std::move(result_hash).error());
    node.result_hash = std::move(*result_hash);
    auto count = optional_text(fields, "fan_out_count");
    if (!count) return fail(std::move(count).error());
    // Parsed as 32 bits, so a larger stored count is an error and is not cut down. Without the
    // field the count stays none, which is distinct from a stored 0.
    if (*count) {
        auto n = parse_i32_field(**count);
        if (!n) return fail(std::move(n).error());
        node.fan_out_count = *n;
    }
    // The times and the texts need separate loops, since the pairs of one braced list must all
    // have the same type and the slots here point to integers.
    for (auto [name, slot] : {std::pair{"started_at", &node.started_at}, std::pair{"completed_at", &node.completed_at}}) {
        auto v = optional_i64(fields, name);
        if (!v) return fail(std::move(v).error());
        *slot = *v;
    }
    for (auto [name, slot] : {std::pair{"error", &node.error}, std::pair{"compensation_job_id", &node.compensation_job_id}}) {
        auto text = optional_text(fields, name);
        if (!text) return fail(std::move(text).error());
        *slot = std::move(*text);
    }
    for (auto [name, slot] : {std::pair{"compensation_started_at", &node.compensation_started_at},
                              std::pair{"compensation_completed_at", &node.compensation_completed_at}}) {
        auto v = optional_i64(fields, name);
        if (!v) return fail(std::move(v).error());
        *slot = *v;
    }
    auto comp_error = optional_text(fields, "compensation_error");
    if (!comp_error) return fail(std::move(comp_error).error());
    node.compensation_error = std::move(*comp_error);
    return node;
}

}  // namespace kestro::workflows
