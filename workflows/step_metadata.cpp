/*
 * Turns step records and maps of them into compact JSON and back. Writing appends field by field
 * to one string; reading hands the JSON reader a table of pointers into a fresh record, which it
 * fills in place. The writer and the table list the same keys separately, so a new field has to be
 * added to both. Read errors come back as bare text for the caller to wrap.
 */
#include "workflows/step_metadata.hpp"

#include <array>

#include "core/util/json_reader.hpp"
#include "orvane/graph/serialization.hpp"

namespace kestro::workflows {

namespace {

void append_string(std::string& out, std::string_view text) { orvane::append_json_string(out, text); }

// Starts with a comma, so it may only follow an earlier member of the same object. serialize()
// ensures this by writing task_name unconditionally first.
void member(std::string& out, std::string_view key) {
    out += ',';
    append_string(out, key);
    out += ':';
}

void optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    member(out, key);
    append_string(out, *value);
}

template <class Int>
void optional_int(std::string& out, std::string_view key, const std::optional<Int>& value) {
    if (!value) return;
    member(out, key);
    out += std::to_string(*value);
}

// The 14 fields in record order: the key order of the object form and the positions of the array form.
std::array<json::Field, 14> fields_of(StepMetadata& m) {
    // The entries point into m, so the table must not outlive the record. The flag is true only
    // for task_name, the one field that is not optional in StepMetadata.
    return {{
        {"task_name", true, &m.task_name},
        {"queue", false, &m.queue},
        {"args_template", false, &m.args_template},
        {"kwargs_template", false, &m.kwargs_template},
        {"max_retries", false, &m.max_retries},
        {"timeout_ms", false, &m.timeout_ms},
        {"priority", false, &m.priority},
        {"fan_out", false, &m.fan_out},
        {"fan_in", false, &m.fan_in},
        {"condition", false, &m.condition},
        {"gate", false, &m.gate},
        {"sub_workflow", false, &m.sub_workflow},
        {"compensate", false, &m.compensate},
        {"cache", false, &m.cache},
    }};
}

// The JSON reader's own words with their position, without the "json error: " of QueueError.
std::string reader_text(const QueueError& error) {
    if (const auto* json = error.get<QueueError::Json>()) {
        if (json->error.line == 0) return json->error.message;
        return json->error.message + " at line " + std::to_string(json->error.line) + " column " +
               std::to_string(json->error.column);
    }
    return error.message();
}

}  // namespace

// Appends without clearing out, which lets the map writer collect many records in one string. A
// record with task_name a and priority 5 gives {"task_name":"a","priority":5}.
void StepMetadata::serialize(std::string& out) const {
    out += "{\"task_name\":";
    append_string(out, task_name);
    optional_text(out, "queue", queue);
    optional_text(out, "args_template", args_template);
    optional_text(out, "kwargs_template", kwargs_template);
    optional_int(out, "max_retries", max_retries);
    optional_int(out, "timeout_ms", timeout_ms);
    optional_int(out, "priority", priority);
    optional_text(out, "fan_out", fan_out);
    optional_text(out, "fan_in", fan_in);
    optional_text(out, "condition", condition);
    optional_text(out, "gate", gate);
    optional_text(out, "sub_workflow", sub_workflow);
    optional_text(out, "compensate", compensate);
    optional_text(out, "cache", cache);
    out += '}';
}

std::expected<StepMetadata, std::string> StepMetadata::from_json(const nlohmann::ordered_json& value) {
    StepMetadata record;
    auto fields = fields_of(record);
    json::ReadOptions options;
    options.expecting = "struct StepMetadata";
    options.accept_array = true;
    if (auto read = json::read_parsed_object(value, fields, options); !read) {
        // The array form names what it expected, as the object form's type errors do.
        std::string text = reader_text(read.error());
        // 22 is the length of the searched phrase, so exactly that phrase is swapped: "invalid
        // length 3, expected 14 elements" becomes "invalid length 3, expected struct StepMetadata
        // with 14 elements". If the number of fields changes, both texts must change with it, or
        // the search no longer matches.
        if (auto at = text.find(", expected 14 elements"); text.starts_with("invalid length ") && at != std::string::npos)
            text.replace(at, 22, ", expected struct StepMetadata with 14 elements");
        return std::unexpected(std::move(text));
    }
    return record;
}

// Entries follow the unordered map's iteration order, so equal maps may give different texts. An
// empty map gives {}.
std::string serialize_step_metadata_map(const StepMetadataMap& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, record] : map) {
        if (!first) out += ',';
        first = false;
        append_string(out, name);
        out += ':';
        record.serialize(out);
    }
    out += '}';
    return out;
}

std::expected<StepMetadataMap, std::string> read_step_metadata_map(std::string_view text) {
    auto document = json::read_value(text);
    if (!document) return std::unexpected(reader_text(document.error()));
    if (!document->is_object()) {
        // An array is reported as a sequence, so the text [] fails with "invalid type: sequence,
        // expected a map".
        const std::string kind = document->is_array() ? "sequence" : document->is_null() ? "null" : document->type_name();
        return std::unexpected("invalid type: " + kind + ", expected a map");
    }
    StepMetadataMap map;
    for (const auto& [name, value] : document->items()) {
        auto record = StepMetadata::from_json(value);
        // The first record that fails ends the read, so the caller gets the whole map or only an
        // error.
        if (!record) return std::unexpected(std::move(record).error());
        map.insert_or_assign(name, std::move(*record));
    }
    return map;
}

}  // namespace kestro::workflows
