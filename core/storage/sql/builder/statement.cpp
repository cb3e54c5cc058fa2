/*
 * Turns the statement descriptions into SQL text and binds for one dialect. Each `render` overload
 * creates a `Writer`, walks the description clause by clause in the order SQL requires, and
 * finishes the writer into a `Statement`. Values go through `Writer::param` as the walk reaches
 * them, so the order of writing is also the order of the binds. `write_select` works on a borrowed
 * writer, which lets a sub-select continue the placeholder numbering of the statement around it.
 */
#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {

std::vector<Expr> columns(std::span<const Column> list) {
    std::vector<Expr> out;
    out.reserve(list.size());
    for (const auto& c : list) out.push_back(col(c));
    return out;
}

namespace {

void write_where(Writer& w, const std::optional<Expr>& where) {
    if (!where) return;
    w.raw(" WHERE ");
    where->write(w);
}

void write_tail(Writer& w, const std::optional<Expr>& tail) {
    if (!tail) return;
    w.raw(" ");
    tail->write(w);
}

template <class T, class F>
void join(Writer& w, const std::vector<T>& items, F&& each) {
    // The separator goes before every item but the first, so one item gets no comma and an empty
    // list writes nothing.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) w.raw(", ");
        each(items[i]);
    }
}

// The tuple of one record. PostgreSQL writes DEFAULT for an absent value; SQLite leaves it out.
void write_tuple(Writer& w, const InsertRecord& record) {
    w.raw("(");
    // A flag rather than the index decides the comma, because SQLite may skip leading values. With
    // a=1, b absent and c=3, PostgreSQL gets `($1, DEFAULT, $2)` and SQLite gets `(?, ?)`.
    bool first = true;
    for (const auto& v : record) {
        if (!v.value && w.dialect() == Dialect::Sqlite) continue;
        if (!first) w.raw(", ");
        first = false;
        if (v.value)
            w.param(*v.value);
        else
            w.raw("DEFAULT");
    }
    w.raw(")");
}

void write_column_list(Writer& w, const InsertRecord& record) {
    w.raw("(");
    bool first = true;
    for (const auto& v : record) {
        // Must skip exactly the values `write_tuple` skips; otherwise the column list and the
        // tuple differ in length or pair values with the wrong columns.
        if (!v.value && w.dialect() == Dialect::Sqlite) continue;
        if (!first) w.raw(", ");
        first = false;
        w.bare(v.column);
    }
    w.raw(")");
}

bool tuple_empty(Dialect d, const InsertRecord& record) {
    // PostgreSQL can write a tuple made only of DEFAULT, so only a record without entries counts
    // as empty. On SQLite a record whose values are all absent would leave `()`, so it counts as
    // empty too.
    if (d == Dialect::Postgres) return record.empty();
    for (const auto& v : record)
        if (v.value) return false;
    return true;
}

}  // namespace

void write_select(Writer& w, const Select& s) {
    w.raw("SELECT ");
    if (s.distinct) w.raw("DISTINCT ");
    join(w, s.items, [&](const Expr& e) { e.write(w); });
    w.raw(" FROM ");
    if (s.from)
        s.from->write(w);
    else
        w.ident(s.table);
    write_where(w, s.where);
    if (!s.group_by.empty()) {
        w.raw(" GROUP BY ");
        join(w, s.group_by, [&](const Column& c) { w.column(c); });
    }
    if (!s.order_by.empty()) {
        w.raw(" ORDER BY ");
        join(w, s.order_by, [&](const Order& o) { w.column(o.column).raw(o.descending ? " DESC" : " ASC"); });
    }
    if (s.limit) {
        w.raw(" LIMIT ").param(int8(*s.limit));
    } else if (s.offset && w.dialect() == Dialect::Sqlite) {
        // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit.
        // PostgreSQL takes OFFSET alone.
        w.raw(" LIMIT -1");
    }
    if (s.offset) w.raw(" OFFSET ").param(int8(*s.offset));
    // On SQLite a requested lock is dropped without an error, so callers there get a plain select.
    if (w.dialect() == Dialect::Postgres) {
        if (s.lock == RowLock::ForUpdate) w.raw(" FOR UPDATE");
        if (s.lock == RowLock::ForUpdateSkipLocked) w.raw(" FOR UPDATE SKIP LOCKED");
        if (s.lock == RowLock::ForNoKeyUpdateSkipLocked) w.raw(" FOR NO KEY UPDATE SKIP LOCKED");
        if (s.lock == RowLock::ForKeyShare) w.raw(" FOR KEY SHARE");
        if (s.lock == RowLock::ForShare) w.raw(" FOR SHARE");
    }
}

namespace {
Expr exists_expr(Select s, std::string_view opening) {
    // The closure owns the select but only views `opening`, which must therefore outlive the
    // expression; both callers pass string literals. `opening` leaves two parentheses open, closed
    // after the sub-select.
    return Expr{[s = std::move(s), opening](Writer& w) {
        w.raw(opening);
        write_select(w, s);
        w.raw("))");
    }};
}
}  // namespace

Expr exists(Select s) { return exists_expr(std::move(s), "(EXISTS ("); }
Expr not_exists(Select s) { return exists_expr(std::move(s), "(NOT EXISTS ("); }

void write_assignments(Writer& w, const std::vector<Assignment>& assignments) {
    join(w, assignments, [&](const Assignment& a) {
        // PostgreSQL does not accept a table-qualified column as a SET target, hence the bare
        // name.
        w.bare(a.column).raw(" = ");
        a.value.write(w);
    });
}

Statement render(Dialect d, const Select& s) {
    Writer w(d);
    write_select(w, s);
    return std::move(w).finish();
}

Statement render(Dialect d, const Insert& s) {
    Writer w(d);
    w.raw(s.verb).raw(" ").ident(s.table);
    if (tuple_empty(d, s.record)) {
        w.raw(" DEFAULT VALUES");
    } else {
        w.raw(" ");
        write_column_list(w, s.record);
        w.raw(" VALUES ");
        write_tuple(w, s.record);
    }
    write_tail(w, s.tail);
    // The DEFAULT positions vary from record to record.
    if (d == Dialect::Postgres) w.mark_not_cacheable();
    return std::move(w).finish();
}

Statement render(Dialect d, const InsertRows& s) {
    Writer w(d);
    w.mark_not_cacheable();
    if (s.rows.empty()) {
        // An empty VALUES list is not valid SQL, so no rows render as a query that matches
        // nothing, and the tail is left out.
        w.raw("SELECT 1 FROM ").ident(s.table).raw(" WHERE 1=0");
        return std::move(w).finish();
    }
    w.raw("INSERT INTO ").ident(s.table).raw(" ");
    // The first row alone names the columns, so the other rows must list the same columns in the
    // same order.
    write_column_list(w, s.rows.front());
    w.raw(" VALUES ");
    join(w, s.rows, [&](const InsertRecord& r) { write_tuple(w, r); });
    write_tail(w, s.tail);
    return std::move(w).finish();
}

Statement render(Dialect d, const Update& s) {
    Writer w(d);
    w.raw("UPDATE ").ident(s.table).raw(" SET ");
    write_assignments(w, s.assignments);
    // Without a condition the statement updates every row of the table.
    write_where(w, s.where);
    write_tail(w, s.tail);
    return std::move(w).finish();
}

Statement render(Dialect d, const Delete& s) {
    Writer w(d);
    w.raw("DELETE FROM ").ident(s.table);
    write_where(w, s.where);
    write_tail(w, s.tail);
    return std::move(w).finish();
}

}  // namespace kestro::sql
