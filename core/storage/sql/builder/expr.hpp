#pragma once
// Conditions and value expressions. Each node writes its own parentheses, so a condition renders the
// same wherever it stands: alone after WHERE, as an operand, or inside SET.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

// A piece of SQL that writes its text and binds. Conditions and value expressions share the shape.
struct Expr {
    std::function<void(Writer&)> write;
};

// Comparison operators: written with one space on each side.
enum class Op { Eq, Ne, Lt, Le, Gt, Ge };
std::string_view op_text(Op op);

// (col op ?)
Expr cmp(const Column& col, Op op, Bind value);
inline Expr eq(const Column& col, Bind value) { return cmp(col, Op::Eq, std::move(value)); }
inline Expr ne(const Column& col, Bind value) { return cmp(col, Op::Ne, std::move(value)); }
// (a op b), both columns or expressions.
Expr cmp(Expr lhs, Op op, Expr rhs);
// (col IS NULL) / (col IS NOT NULL)
Expr is_null(const Column& col);
Expr is_not_null(const Column& col);
// (col = ?) when a namespace is given, (col IS NULL) when none.
Expr eq_or_null(const Column& col, const std::optional<std::string>& value);

// List tests: PostgreSQL binds one array, (col = ANY($1)) / (col != ALL($1)); SQLite writes one ? per
// element, (col IN (?, ?)) / (col NOT IN (?, ?)), and an empty list as (1=0) / (1=1). The SQLite text
// varies with the length, so such statements are not cacheable.
Expr in_list(const Column& col, std::vector<std::string> values);
Expr not_in_list(const Column& col, std::vector<std::string> values);
Expr in_list(const Column& col, std::vector<std::int32_t> values);
Expr not_in_list(const Column& col, std::vector<std::int32_t> values);

// (a AND b), (a OR b)
Expr and_(Expr a, Expr b);
Expr or_(Expr a, Expr b);
// The conjunction of filters in order, left-folded: F1, (F1 AND F2), ((F1 AND F2) AND F3), ...
// An empty list gives no condition.
std::optional<Expr> all_of(std::vector<Expr> filters);

// Value expressions (operands, select items, SET values).
Expr col(const Column& c);           // table.column
Expr param(Bind value);              // ?
Expr raw(std::string text);          // fixed text: literals, keywords
Expr count_all();                    // COUNT(*)
Expr count_of(const Column& c);      // count(table.column)
Expr min_of(const Column& c);        // min(table.column)
Expr max_of(const Column& c);        // max(table.column)
Expr sum_of(const Column& c);        // sum(table.column)
// Writes the parts one after another: e.g. seq({col(a), raw(" + "), col(b)}).
Expr seq(std::vector<Expr> parts);

}  // namespace kestro::sql
