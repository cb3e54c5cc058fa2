/*
 * Turns table, column, index and update definitions into SQL text for the chosen dialect and pairs
 * each migration statement with the one failure it may survive. Nothing is executed here: the
 * three bookkeeping functions return bare text to the runners, the others return statements for a
 * migration's list.
 */
#include "core/storage/sql/schema/migration.hpp"

#include <fmt/format.h>

namespace kestro::sql {

namespace {
// The bookkeeping table's columns; the name of the table is the caller's.
constexpr ColumnDef kBookkeepingColumns[] = {
    {"version", ColumnType::Text, true, NoDefault{}, true},
    {"applied_at", ColumnType::BigInteger, true},
};
}  // namespace

// Executed at the start of every run, so the rendered statement has to succeed when the table
// already exists.
std::string schema_migrations_create_sql(std::string_view table, bool is_postgres) {
    return render_create_table(dialect_of(is_postgres), TableDef{table, kBookkeepingColumns});
}

std::string schema_migrations_select_sql(std::string_view table, bool /*is_postgres*/) {
    return fmt::format("SELECT {} FROM {}", quote_identifier("version"), quote_identifier(table));
}

// The values are written into the text because the runners execute it without binds, hence
// text_literal for the name. On a conflict the existing row and its applied_at stay.
std::string schema_migrations_insert_sql(std::string_view table, std::string_view name, std::int64_t applied_at,
                                         bool is_postgres) {
    return fmt::format("INSERT INTO {} ({}, {}) VALUES ({}, {}) ON CONFLICT ({}) DO NOTHING", quote_identifier(table),
                       quote_identifier("version"), quote_identifier("applied_at"),
                       text_literal(dialect_of(is_postgres), name), applied_at, quote_identifier("version"));
}

// The tolerance is set for both dialects, but only the SQLite runner reads it.
MigrationStatement alter_table_add_column_sql(bool is_postgres, std::string_view table, const ColumnDef& column) {
    return {render_add_column(dialect_of(is_postgres), table, column), MigrationTolerance::DuplicateColumn};
}

MigrationStatement alter_table_drop_column_sql(bool is_postgres, std::string_view table, std::string_view column) {
    return {render_drop_column(dialect_of(is_postgres), table, column), MigrationTolerance::NoSuchColumn};
}

MigrationStatement render_update_sql(bool /*is_postgres*/, const UpdateDef& update) {
    return {render_update(update), MigrationTolerance::None};
}

MigrationStatement create_table_sql(bool is_postgres, const TableDef& table) {
    return {render_create_table(dialect_of(is_postgres), table), MigrationTolerance::None};
}

MigrationStatement create_index_sql(const IndexDef& index) { return {render_create_index(index), MigrationTolerance::None}; }

// Copies the text, so the view need not outlive the call.
MigrationStatement raw_sql(std::string_view sql) { return {std::string(sql), MigrationTolerance::None}; }

}  // namespace kestro::sql
