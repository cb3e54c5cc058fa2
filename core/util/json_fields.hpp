#pragma once
// A record's JSON shape as data: one table of (key, required, target) per record, read by the strict
// reader and written by the writer, so the two cannot disagree on keys, order or types.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/bytes.hpp"

namespace kestro::json {

using Ordered = nlohmann::ordered_json;

// A closed set of names, written as the name string. Read from the name string, from an object whose
// only key is the name and whose value is null, and (when `accept_index`) from the index as a number.
// With `name_forms_only` any other kind of value is no value at all to the reader ("expected value").
struct EnumTarget {
    std::span<const std::string_view> names;
    std::function<std::size_t()> get;
    std::function<void(std::size_t)> set;
    bool accept_index = false;
    bool name_forms_only = false;
};

// Any JSON value, kept as a document. Duplicate keys inside it are refused like everywhere else.
struct ValueTarget {
    Ordered* value;
};

using Target = std::variant<std::string*, std::optional<std::string>*,  //
                            std::int32_t*, std::optional<std::int32_t>*,  //
                            std::int64_t*, std::optional<std::int64_t>*,  //
                            std::uint32_t*, std::optional<std::uint32_t>*,  //
                            std::uint64_t*, std::optional<std::uint64_t>*,  //
                            bool*, std::optional<bool>*,  //
                            double*, std::optional<double>*,  //
                            Bytes*, std::optional<Bytes>*,  //
                            EnumTarget, ValueTarget>;

// A key that is not required keeps the value its target held before the read when it is missing,
// so defaults are whatever the record is initialised with.
struct Field {
    std::string_view key;
    bool required;
    Target target;
};

using Fields = std::span<const Field>;

// The position of `name` in `fields`, or fields.size() for a name the reader skips.
std::size_t field_index(Fields fields, std::string_view name);

}  // namespace kestro::json
