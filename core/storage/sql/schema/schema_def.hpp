#pragma once
// Structured definitions of tables, columns and indexes, written once as constant tables and
// rendered for either dialect by schema_render.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace kestro::sql {

enum class ColumnType : std::uint8_t {
    Text,
    Blob,
    SizedBlob1,  // blob(1) on SQLite (the length is not enforced), bytea on PostgreSQL
    Integer,     // 32-bit
    BigInteger,  // 64-bit: times in ms, durations, nanoseconds
    Double,
    Boolean,
};

struct NoDefault {};
using ColumnDefault = std::variant<NoDefault, std::string_view, std::int32_t, std::int64_t, double, bool>;

struct ColumnDef {
    std::string_view name;
    ColumnType type;
    bool not_null = false;
    ColumnDefault default_value = NoDefault{};
    bool primary_key = false;
};

struct TableDef {
    std::string_view name;
    std::span<const ColumnDef> columns;
    std::span<const std::string_view> primary_key = {};  // table-level key; empty when a column carries it
    bool if_not_exists = true;
};

struct IndexColumn {
    std::string_view name;
    bool descending = false;
};

struct IndexDef {
    std::string_view name;
    std::string_view table;
    std::span<const IndexColumn> columns;
    bool unique = false;
    // Partial-index condition, written with its identifiers already quoted; empty for none.
    std::string_view predicate = {};
};

// A column added to an existing table by a tolerant ADD COLUMN.
struct AddedColumn {
    std::string_view table;
    ColumnDef column;
};

}  // namespace kestro::sql
