#pragma once
// The JSON form of a record whose `json_fields()` lists its keys in field order. The same table is
// read and written, so a record's reader and writer cannot disagree.
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"
#include "core/util/json_reader.hpp"
#include "core/util/json_writer.hpp"

namespace kestro {

template <class R>
Result<void> record_to_json(const R& record, std::string& out) {
    // The table holds writable pointers because the reader uses it too; writing only reads them.
    auto fields = const_cast<R&>(record).json_fields();
    return json::append_object(out, fields);
}

template <class R>
Result<std::string> record_to_json(const R& record) {
    std::string out;
    KESTRO_TRY(record_to_json(record, out));
    return out;
}

// Missing keys that are not required keep the record's default member values.
template <class R>
Result<R> record_from_json(std::string_view text, const json::ReadOptions& options = {}) {
    R record{};
    auto fields = record.json_fields();
    KESTRO_TRY(json::read_object(text, fields, options));
    return record;
}

template <class R>
std::size_t record_field_index(std::string_view name) {
    R probe{};
    auto fields = probe.json_fields();
    return json::field_index(fields, name);
}

}  // namespace kestro
