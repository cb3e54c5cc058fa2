#pragma once
// Values that cross between the statement layer and the two SQL connections: bound parameters going
// in, decoded row values coming out. Both SQL stores speak only these types.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestro::sql {

enum class Dialect : std::uint8_t { Postgres, Sqlite };

using Blob = std::vector<std::uint8_t>;

// The SQL type a bind carries to the database (PostgreSQL sends it as the parameter's type OID;
// SQLite binds by storage class, booleans as integers, arrays are expanded by the renderer). A bind's
// type is the index of its value's alternative in BindValue. Only the bytea array holds NULL elements.
enum class BindType : std::uint8_t { Text, Blob, Int4, Int8, Float8, Bool, TextArray, Int4Array, Int8Array, BlobArray };

using BindValue = std::variant<std::string, Blob, std::int32_t, std::int64_t, double, bool, std::vector<std::string>,
                               std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<std::optional<Blob>>>;

// One bound parameter: its type always, its value unless it binds NULL.
struct Bind {
    BindType type;
    std::optional<BindValue> value;
};

// A rendered statement: the n-th placeholder of `text` is `binds[n]`. A statement whose text can
// differ between executions is not cacheable and is prepared afresh each time.
struct Statement {
    std::string text;
    std::vector<Bind> binds;
    bool cacheable = true;
};

// One decoded column value of a result row. Integers of every width and booleans arrive as Int,
// text as Text (raw bytes: the row readers check UTF-8 and report it), bytea/blob as Blob.
struct Null {
    bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

struct Row {
    std::vector<Value> values;
    // The result's column names in value order, shared by every row of one result.
    std::shared_ptr<const std::vector<std::string>> names;
};

}  // namespace kestro::sql
