#pragma once
// A migration is a named, stateless schema step that yields its statements for one dialect.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql/schema/schema_def.hpp"
#include "core/storage/sql/schema/schema_render.hpp"

namespace kestro::sql {

// The one failure a statement may turn into success, honoured on SQLite only (the PostgreSQL forms
// of the same statements carry IF NOT EXISTS / IF EXISTS instead).
enum class MigrationTolerance : std::uint8_t { None = 0, DuplicateColumn = 1, NoSuchColumn = 2 };

struct MigrationStatement {
    std::string sql;
    MigrationTolerance tolerance = MigrationTolerance::None;
    bool operator==(const MigrationStatement&) const = default;
};

// `name` is also the migration's identity in the bookkeeping table; migrations run in the byte
// order of their names. `up` has no side effect: two calls yield equal lists.
struct Migration {
    std::string_view name;
    std::vector<MigrationStatement> (*up)(bool is_postgres);
};

inline Dialect dialect_of(bool is_postgres) { return is_postgres ? Dialect::Postgres : Dialect::Sqlite; }

std::string schema_migrations_create_sql(std::string_view table, bool is_postgres);
std::string schema_migrations_select_sql(std::string_view table, bool is_postgres);
std::string schema_migrations_insert_sql(std::string_view table, std::string_view name, std::int64_t applied_at,
                                         bool is_postgres);

MigrationStatement alter_table_add_column_sql(bool is_postgres, std::string_view table, const ColumnDef& column);
MigrationStatement alter_table_drop_column_sql(bool is_postgres, std::string_view table, std::string_view column);
MigrationStatement render_update_sql(bool is_postgres, const UpdateDef& update);
MigrationStatement create_table_sql(bool is_postgres, const TableDef& table);
MigrationStatement create_index_sql(const IndexDef& index);
// A statement written out whole, taken as it stands.
MigrationStatement raw_sql(std::string_view sql);

}  // namespace kestro::sql
