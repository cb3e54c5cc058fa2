#pragma once
// Values that cross between the statement layer and the two SQL connections: bound parameters going
// in, decoded row values coming out. Both SQL stores speak only these types.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestro::sql {

enum class Dialect : std::uint8_t { Postgres, Sqlite };

using Blob = std::vector<std::uint8_t>;

// A blob parameter's bytes: owned, or lent by a caller that keeps them alive and unchanged until the
// statement has run, so a payload of megabytes is bound where it already lies instead of copied.
class BlobBind {
public:
    BlobBind() = default;
    BlobBind(Blob owned) : owned_(std::move(owned)) {}
    static BlobBind lent(std::span<const std::uint8_t> bytes) {
        BlobBind b;
        b.lent_ = bytes;
        return b;
    }
    std::span<const std::uint8_t> bytes() const { return lent_ ? *lent_ : std::span<const std::uint8_t>(owned_); }
    std::size_t size() const { return bytes().size(); }
    bool operator==(const BlobBind& other) const {
        const auto a = bytes(), b = other.bytes();
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    Blob owned_;
    std::optional<std::span<const std::uint8_t>> lent_;
};

// The SQL type a bind carries to the database (PostgreSQL sends it as the parameter's type OID;
// SQLite binds by storage class, booleans as integers, arrays are expanded by the renderer). A bind's
// type is the index of its value's alternative in BindValue. Only the bytea array holds NULL elements.
enum class BindType : std::uint8_t { Text, Blob, Int4, Int8, Float8, Bool, TextArray, Int4Array, Int8Array, BlobArray };

using BindValue = std::variant<std::string, BlobBind, std::int32_t, std::int64_t, double, bool, std::vector<std::string>,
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
