/*
 * Builds SQL conditions and value expressions as closures. Nothing is rendered when an Expr is
 * made: text and binds come out when its write is called with a Writer, and nested expressions
 * call the write of their parts. Parts are written left to right, so the binds arrive in the order
 * of their placeholders. The closures capture their arguments by value and do not change them, so
 * one expression can be written more than once.
 */
#include "core/storage/sql/builder/expr.hpp"

namespace kestro::sql {

std::string_view op_text(Op op) {
    switch (op) {
        case Op::Eq: return " = ";
        case Op::Ne: return " != ";
        case Op::Lt: return " < ";
        case Op::Le: return " <= ";
        case Op::Gt: return " > ";
        case Op::Ge: return " >= ";
    }
    return " = ";
}

Expr cmp(const Column& c, Op op, Bind value) {
    return Expr{[c, op, value = std::move(value)](Writer& w) {
        w.raw("(").column(c).raw(op_text(op)).param(value).raw(")");
    }};
}

Expr cmp(Expr lhs, Op op, Expr rhs) {
    return Expr{[lhs = std::move(lhs), op, rhs = std::move(rhs)](Writer& w) {
        w.raw("(");
        lhs.write(w);
        w.raw(op_text(op));
        rhs.write(w);
        w.raw(")");
    }};
}

Expr is_null(const Column& c) {
    return Expr{[c](Writer& w) { w.raw("(").column(c).raw(" IS NULL)"); }};
}

Expr is_not_null(const Column& c) {
    return Expr{[c](Writer& w) { w.raw("(").column(c).raw(" IS NOT NULL)"); }};
}

// A comparison with NULL is never true in SQL, so a missing value needs IS NULL to match the rows
// that have none.
Expr eq_or_null(const Column& c, const std::optional<std::string>& value) {
    return value ? eq(c, text(*value)) : is_null(c);
}

namespace {

// Shared by the four list functions; array_type must name the array form of T, as it labels the
// single bind sent to PostgreSQL.
template <class T>
Expr list_test(const Column& c, std::vector<T> values, bool negated, BindType array_type) {
    return Expr{[c, values = std::move(values), negated, array_type](Writer& w) {
        if (w.dialect() == Dialect::Postgres) {
            // One array bind keeps the text the same for any length. An empty array needs no
            // special case: = ANY is false for it and != ALL is true.
            w.raw("(").column(c).raw(negated ? " != ALL(" : " = ANY(").param(Bind{array_type, values}).raw("))");
            return;
        }
        // Marked before the empty check, because the constant written for an empty list also
        // depends on the list's length.
        w.mark_not_cacheable();
        if (values.empty()) {
            // Nothing is in an empty list, so the plain test is always false and the negated one
            // always true.
            w.raw(negated ? "(1=1)" : "(1=0)");
            return;
        }
        w.raw("(").column(c).raw(negated ? " NOT IN (" : " IN (");
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) w.raw(", ");
            // Chosen at compile time, as the two element types need different bind constructors.
            if constexpr (std::is_same_v<T, std::string>) {
                w.param(text(values[i]));
            } else {
                w.param(int4(values[i]));
            }
        }
        w.raw("))");
    }};
}

// word is kept as a view, not copied, so it must outlive the expression. The string literals
// passed by and_ and or_ do.
Expr binary(Expr a, std::string_view word, Expr b) {
    return Expr{[a = std::move(a), word, b = std::move(b)](Writer& w) {
        w.raw("(");
        a.write(w);
        w.raw(word);
        b.write(w);
        w.raw(")");
    }};
}

}  // namespace

Expr in_list(const Column& c, std::vector<std::string> v) { return list_test(c, std::move(v), false, BindType::TextArray); }
Expr not_in_list(const Column& c, std::vector<std::string> v) { return list_test(c, std::move(v), true, BindType::TextArray); }
Expr in_list(const Column& c, std::vector<std::int32_t> v) { return list_test(c, std::move(v), false, BindType::Int4Array); }
Expr not_in_list(const Column& c, std::vector<std::int32_t> v) { return list_test(c, std::move(v), true, BindType::Int4Array); }

Expr and_(Expr a, Expr b) { return binary(std::move(a), " AND ", std::move(b)); }
Expr or_(Expr a, Expr b) { return binary(std::move(a), " OR ", std::move(b)); }

// No filters gives nullopt and not an always-true condition, so the caller has to handle having no
// condition at all.
std::optional<Expr> all_of(std::vector<Expr> filters) {
    if (filters.empty()) return std::nullopt;
    Expr acc = std::move(filters.front());
    for (std::size_t i = 1; i < filters.size(); ++i) acc = and_(std::move(acc), std::move(filters[i]));
    return acc;
}

Expr col(const Column& c) {
    return Expr{[c](Writer& w) { w.column(c); }};
}
Expr param(Bind value) {
    return Expr{[value = std::move(value)](Writer& w) { w.param(value); }};
}
Expr raw(std::string text) {
    return Expr{[text = std::move(text)](Writer& w) { w.raw(text); }};
}
Expr count_all() { return raw("COUNT(*)"); }
Expr count_of(const Column& c) {
    return Expr{[c](Writer& w) { w.raw("count(").column(c).raw(")"); }};
}
Expr min_of(const Column& c) {
    return Expr{[c](Writer& w) { w.raw("min(").column(c).raw(")"); }};
}
Expr max_of(const Column& c) {
    return Expr{[c](Writer& w) { w.raw("max(").column(c).raw(")"); }};
}
Expr sum_of(const Column& c) {
    return Expr{[c](Writer& w) { w.raw("sum(").column(c).raw(")"); }};
}
// Adds no spaces, commas or parentheses of its own; the parts must bring what separates them.
Expr seq(std::vector<Expr> parts) {
    return Expr{[parts = std::move(parts)](Writer& w) {
        for (const auto& p : parts) p.write(w);
    }};
}

}  // namespace kestro::sql
