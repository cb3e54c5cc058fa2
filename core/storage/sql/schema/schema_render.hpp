#pragma once
// The schema statement builder: DDL texts for one dialect. Statements it renders take no bound
// parameters; every value is written into the text as a literal.
#include <string>
#include <string_view>

#include "core/storage/sql/schema/schema_def.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// "name" with inner double quotes doubled.
std::string quote_identifier(std::string_view name);
// A string literal that denotes `text` exactly: 'x' with quotes doubled on SQLite; on PostgreSQL
// 'x' when plain, else the escape-string form E'...' (backslash, quote or control character).
std::string text_literal(Dialect dialect, std::string_view text);

std::string_view column_type_sql(Dialect dialect, ColumnType type);
std::string render_column(Dialect dialect, const ColumnDef& column);
std::string render_create_table(Dialect dialect, const TableDef& table);
// PostgreSQL carries IF NOT EXISTS; SQLite has no such clause and relies on the statement's tolerance.
std::string render_add_column(Dialect dialect, std::string_view table, const ColumnDef& column);
std::string render_drop_column(Dialect dialect, std::string_view table, std::string_view column);
std::string render_create_index(const IndexDef& index);
std::string render_drop_index(std::string_view index);
std::string render_drop_table(std::string_view table);

// UPDATE "table" SET "column" = value WHERE condition; value and condition are SQL written by the
// caller with quote_identifier and text_literal.
struct UpdateDef {
    std::string_view table;
    std::string_view column;
    std::string value;
    std::string condition;
};
std::string render_update(const UpdateDef& update);

}  // namespace kestro::sql
