/*
 * Writes the end of a time span as SQL, choosing the form by the writer's dialect; a NULL duration
 * makes the comparison NULL, so such a row does not match.
 */
#include "core/storage/sql/fragments/expiry.hpp"

namespace kestro::sql {

Expr span_end(const Column& start, const Column& duration) {
    return Expr{[start, duration](Writer& w) {
        if (w.dialect() == Dialect::Postgres) {
            w.raw("(CAST(").column(start).raw(" AS numeric) + ").column(duration).raw(")");
        } else {
            w.raw("(").column(start).raw(" + ").column(duration).raw(")");
        }
    }};
}

Expr span_end_before(const Column& start, const Column& duration, Bind reference) {
    return cmp(span_end(start, duration), Op::Lt, param(std::move(reference)));
}

}  // namespace kestro::sql
