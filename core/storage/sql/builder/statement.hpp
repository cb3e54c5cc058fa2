#pragma once
// Described statements and their rendering for one dialect. Values never appear in the text.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/storage/sql/builder/expr.hpp"

namespace kestro::sql {

// PostgreSQL only. FOR NO KEY UPDATE does not conflict with FOR KEY SHARE: a reader that key-shares a row
// delays only the row's delete, not its lock. FOR SHARE waits for an UPDATE of the row in progress and
// holds off the next one until the reader's transaction ends.
enum class RowLock { None, ForUpdate, ForUpdateSkipLocked, ForNoKeyUpdateSkipLocked, ForKeyShare, ForShare };

struct Order {
    Column column;
    bool descending = false;
};

struct Select {
    std::string_view table;
    std::vector<Expr> items;  // select list; see columns() for a constant column list
    bool distinct = false;
    std::optional<Expr> where;
    std::vector<Column> group_by;
    std::vector<Order> order_by;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    RowLock lock = RowLock::None;
    std::optional<Expr> from;  // a join source written in place of the table when set
};

// One value of an insert record: present (bound) or absent (the column takes its default).
struct InsertValue {
    Column column;
    std::optional<Bind> value;
};
using InsertRecord = std::vector<InsertValue>;

struct Insert {
    std::string_view table;
    InsertRecord record;
    std::string_view verb = "INSERT INTO";  // or "REPLACE INTO", "INSERT OR IGNORE INTO" on SQLite
    std::optional<Expr> tail;               // ON CONFLICT ... / RETURNING ..., written after the tuple
};

// Several rows in one VALUES list (PostgreSQL only). Every row lists every column.
struct InsertRows {
    std::string_view table;
    std::vector<InsertRecord> rows;
    std::optional<Expr> tail;
};

struct Assignment {
    Column column;
    Expr value;
};
inline Assignment set(const Column& c, Bind value) { return Assignment{c, param(std::move(value))}; }
inline Assignment set(const Column& c, Expr value) { return Assignment{c, std::move(value)}; }

struct Update {
    std::string_view table;
    std::vector<Assignment> assignments;
    std::optional<Expr> where;
    std::optional<Expr> tail;
};

struct Delete {
    std::string_view table;
    std::optional<Expr> where;
    std::optional<Expr> tail;
};

// The select items of a constant column list.
std::vector<Expr> columns(std::span<const Column> list);

// Writers usable inside a larger statement (sub-selects, conflict tails).
void write_select(Writer& w, const Select& s);
void write_assignments(Writer& w, const std::vector<Assignment>& assignments);
// (EXISTS (SELECT ...)) and (NOT EXISTS (SELECT ...)): conditions over a correlated sub-select.
Expr exists(Select s);
Expr not_exists(Select s);

Statement render(Dialect dialect, const Select& s);
Statement render(Dialect dialect, const Insert& s);
Statement render(Dialect dialect, const InsertRows& s);
Statement render(Dialect dialect, const Update& s);
Statement render(Dialect dialect, const Delete& s);

}  // namespace kestro::sql
