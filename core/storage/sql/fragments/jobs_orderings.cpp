/*
 * Builds the sort keys of `jobs` reads and the cursor, search and creation-range conditions that
 * go with them. An Order pairs a column with a flag that is true for descending. The keyset
 * condition is put together from the smaller comparisons and has to agree with
 * jobs_order_created_at_id_desc in columns and direction, or pages would skip or repeat jobs.
 */
#include "core/storage/sql/fragments/jobs_orderings.hpp"

#include <fmt/format.h>

#include "core/storage/sql/columns/jobs.hpp"

namespace kestro::sql {

using namespace jobs_col;

std::vector<Order> jobs_claim_order_asc() { return {{priority, true}, {scheduled_at, false}, jobs_id_asc()}; }
std::vector<Order> jobs_claim_order_desc() { return {{priority, true}, {scheduled_at, true}, jobs_id_desc()}; }
std::vector<Order> jobs_claim_order(bool lifo) { return lifo ? jobs_claim_order_desc() : jobs_claim_order_asc(); }
Order jobs_id_asc() { return {id, false}; }
Order jobs_id_desc() { return {id, true}; }
std::vector<Order> jobs_order_created_at_id_asc() { return {{created_at, false}, jobs_id_asc()}; }
// There is no id tiebreaker, so jobs created at the same time come in no fixed sequence.
std::vector<Order> jobs_created_at_desc() { return {{created_at, true}}; }
std::vector<Order> jobs_order_created_at_id_desc() { return {{created_at, true}, jobs_id_desc()}; }

Expr jobs_created_at_before(std::int64_t p) { return cmp(created_at, Op::Lt, int8(p)); }
Expr jobs_created_at_eq(std::int64_t p) { return eq(created_at, int8(p)); }
Expr jobs_id_before(std::string i) { return cmp(id, Op::Lt, text(std::move(i))); }
Expr jobs_keyset_tie(std::int64_t p, std::string i) { return and_(jobs_created_at_eq(p), jobs_id_before(std::move(i))); }
// Binds p, p, i. With p = 100 and i = "m", a job created at 99 passes whatever its id, one created
// at 100 needs an id below "m", and one created at 101 fails.
Expr jobs_keyset_after(std::int64_t p, std::string i) {
    return or_(jobs_created_at_before(p), jobs_keyset_tie(p, std::move(i)));
}

std::string like_pattern(std::string_view t) { return fmt::format("%{}%", t); }

namespace {
Expr like_match(const Column& c, std::string_view t) {
    // The pattern is built before the closure is stored, so the viewed text need not outlive this
    // call.
    return Expr{[c, pattern = like_pattern(t)](Writer& w) {
        w.raw("(").column(c).raw(" LIKE ").param(text(pattern)).raw(")");
    }};
}
}  // namespace

Expr jobs_metadata_like(std::string_view t) { return like_match(metadata, t); }
Expr jobs_error_like(std::string_view t) { return like_match(error, t); }
Expr jobs_created_at_since(std::int64_t t) { return cmp(created_at, Op::Ge, int8(t)); }
Expr jobs_created_at_until(std::int64_t t) { return cmp(created_at, Op::Le, int8(t)); }

}  // namespace kestro::sql
