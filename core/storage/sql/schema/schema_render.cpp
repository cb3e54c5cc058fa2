/*
 * Turns the constant table, column and index definitions into SQL text for SQLite or PostgreSQL.
 * The statement builders compose small pieces: a table is rendered from its columns, a column from
 * its quoted name, its type and its default, and a text default goes through the dialect's literal
 * form. Names pass through quote_identifier, while an index predicate and an update's value and
 * condition are copied as written, so their author must do the quoting. The functions keep no
 * state and run nothing; they return the text.
 */
#include "core/storage/sql/schema/schema_render.hpp"

#include <fmt/format.h>

namespace kestro::sql {

// Quoting keeps the exact case of the name and lets a reserved word serve as one. PostgreSQL folds
// unquoted names to lower case, so hand-written conditions must quote the same way. For example,
// a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string text_literal(Dialect dialect, std::string_view text) {
    const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    bool plain = true;
    // Only PostgreSQL can leave the plain form. SQLite has no escape strings, so there a backslash
    // or newline goes into the quotes unchanged and only the single quote is doubled.
    if (dialect == Dialect::Postgres) {
        for (unsigned char c : text)
            if (c == '\\' || c == '\'' || is_control(c)) plain = false;
    }
    // For it's, SQLite gets 'it''s' and PostgreSQL gets E'it\'s'. The choice covers the whole
    // literal, so one special character switches every character to the escape rules below.
    std::string out = plain ? "'" : "E'";
    for (unsigned char c : text) {
        if (plain) {
            if (c == '\'') out.push_back('\'');
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Two digits are always written because PostgreSQL reads up to two after \x: byte
                // 0x01 followed by the letter a gives \x01a, whereas \x1a would be read as one
                // different byte. Bytes from 0x80 up, as in UTF-8 text, are not controls and are
                // copied unchanged.
                if (is_control(c)) out += fmt::format("\\x{:02x}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('\'');
    return out;
}

std::string_view column_type_sql(Dialect dialect, ColumnType type) {
    const bool pg = dialect == Dialect::Postgres;
    switch (type) {
        case ColumnType::Text: return "text";
        case ColumnType::Blob: return pg ? "bytea" : "blob";
        case ColumnType::SizedBlob1: return pg ? "bytea" : "blob(1)";
        case ColumnType::Integer: return "integer";
        // SQLite's integer already stores up to 64 bits, so both integer types share one name
        // there; PostgreSQL's integer is 32-bit and needs bigint.
        case ColumnType::BigInteger: return pg ? "bigint" : "integer";
        case ColumnType::Double: return pg ? "double precision" : "double";
        case ColumnType::Boolean: return pg ? "bool" : "boolean";
    }
    return "";
}

namespace {

// Defaults are constants of the schema (never outside input), written without parentheses.
std::string default_literal(Dialect dialect, const ColumnDefault& value) {
    struct Visitor {
        Dialect dialect;
        // std::visit needs an overload for every alternative. render_column tests for NoDefault
        // first, so it never gets this empty text after DEFAULT.
        std::string operator()(NoDefault) const { return {}; }
        std::string operator()(std::string_view s) const { return text_literal(dialect, s); }
        std::string operator()(std::int32_t v) const { return fmt::format("{}", v); }
        std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
        std::string operator()(double v) const { return fmt::format("{}", v); }  // shortest round trip
        std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
    };
    return std::visit(Visitor{dialect}, value);
}

}  // namespace

std::string render_column(Dialect dialect, const ColumnDef& column) {
    std::string out = quote_identifier(column.name);
    out += ' ';
    out += column_type_sql(dialect, column.type);
    if (column.not_null) out += " NOT NULL";
    if (!std::holds_alternative<NoDefault>(column.default_value)) {
        out += " DEFAULT ";
        out += default_literal(dialect, column.default_value);
    }
    // On SQLite, an integer column with this clause becomes an alias of the rowid. Leave the flag
    // unset when the table has a table-level key, since a table can have just one primary key.
    if (column.primary_key) out += " PRIMARY KEY";
    return out;
}

std::string render_create_table(Dialect dialect, const TableDef& table) {
    std::string out = table.if_not_exists ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
    out += quote_identifier(table.name);
    out += " ( ";
    bool first = true;
    for (const ColumnDef& column : table.columns) {
        if (!first) out += ", ";
        first = false;
        out += render_column(dialect, column);
    }
    // The leading comma relies on at least one column having been written before it. Key columns
    // keep the order of the span, which is also the column order of the key's index.
    if (!table.primary_key.empty()) {
        out += ", PRIMARY KEY (";
        for (std::size_t i = 0; i < table.primary_key.size(); ++i) {
            if (i > 0) out += ", ";
            out += quote_identifier(table.primary_key[i]);
        }
        out += ')';
    }
    out += " )";
    return out;
}

// SQLite refuses an added PRIMARY KEY column, and a NOT NULL one needs a non-null default there.
std::string render_add_column(Dialect dialect, std::string_view table, const ColumnDef& column) {
    return fmt::format("ALTER TABLE {} ADD COLUMN {}{}", quote_identifier(table),
                       dialect == Dialect::Postgres ? "IF NOT EXISTS " : "", render_column(dialect, column));
}

std::string render_drop_column(Dialect dialect, std::string_view table, std::string_view column) {
    return fmt::format("ALTER TABLE {} DROP COLUMN {}{}", quote_identifier(table),
                       dialect == Dialect::Postgres ? "IF EXISTS " : "", quote_identifier(column));
}

// IF NOT EXISTS compares names only: an index already present under this name stays as it is, even
// when its columns or predicate differ. A changed definition needs a drop first or a new name.
std::string render_create_index(const IndexDef& index) {
    std::string out = index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
    out += quote_identifier(index.name);
    out += " ON ";
    out += quote_identifier(index.table);
    out += " (";
    for (std::size_t i = 0; i < index.columns.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote_identifier(index.columns[i].name);
        if (index.columns[i].descending) out += " DESC";
    }
    out += ')';
    if (!index.predicate.empty()) {
        out += " WHERE ";
        out += index.predicate;
    }
    return out;
}

std::string render_drop_index(std::string_view index) { return "DROP INDEX IF EXISTS " + quote_identifier(index); }

std::string render_drop_table(std::string_view table) { return "DROP TABLE IF EXISTS " + quote_identifier(table); }

// WHERE is always written, so the condition must not be empty; an update of all rows needs a
// condition that is always true. Braces inside value or condition, as in JSON text, are kept,
// because fmt parses only the format string.
std::string render_update(const UpdateDef& update) {
    return fmt::format("UPDATE {} SET {} = {} WHERE {}", quote_identifier(update.table), quote_identifier(update.column),
                       update.value, update.condition);
}

}  // namespace kestro::sql
