/*
 * Builds the SQL conditions and orderings used on `archived_jobs`. Simple comparisons on one
 * column are the pieces; the combined conditions join them with AND, so a change to a piece
 * reaches the conditions made from it. Keyset paging needs two parts that belong together: an
 * ordering by time and id, and the condition that resumes after a cursor in that same ordering.
 */
#include "core/storage/sql/fragments/archived_jobs.hpp"

#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/fragments/expiry.hpp"

namespace kestro::sql {

namespace {

using namespace archived_jobs;

// ((t < ?) OR ((t = ?) AND (id < ?))): strictly after the cursor in the order t DESC, id DESC.
Expr keyset_after(const Column& time, std::int64_t cursor_time, std::string cursor_id) {
    // With cursor (500, "b"), rows (500, "a") and (400, "z") come next, while (500, "c") was
    // already listed. The id branch is what keeps rows sharing the cursor's time from being
    // skipped.
    return or_(cmp(time, Op::Lt, int8(cursor_time)),
               and_(eq(time, int8(cursor_time)), cmp(id, Op::Lt, text(std::move(cursor_id)))));
}

}  // namespace

Expr archived_jobs_ttl_deadline() { return span_end(completed_at, result_ttl_ms); }
Expr archived_jobs_ttl_elapsed(std::int64_t now) { return span_end_before(completed_at, result_ttl_ms, int8(now)); }
Expr archived_jobs_ttl_and_completion_known() { return and_(is_not_null(result_ttl_ms), is_not_null(completed_at)); }
Expr archived_jobs_own_ttl_expired(std::int64_t now) {
    // The comparison is strict: completed at 1000 with a time-to-live of 500, a row is kept at now
    // = 1500 and matches from 1501.
    return and_(archived_jobs_ttl_and_completion_known(), archived_jobs_ttl_elapsed(now));
}
Expr archived_jobs_no_ttl_expired(std::int64_t cutoff) {
    // The NULL test keeps this disjoint from the own-TTL condition: a row with its own
    // time-to-live is not aged out by the general window.
    return and_(is_null(result_ttl_ms), archived_jobs_completed_before(cutoff));
}
// A NULL completed_at makes the comparison NULL, so rows without a completion time do not match.
Expr archived_jobs_completed_before(std::int64_t cutoff) { return cmp(completed_at, Op::Lt, int8(cutoff)); }
Expr archived_jobs_status_completed_before(std::int32_t code, std::int64_t cutoff) {
    return and_(archived_jobs_by_status(code), archived_jobs_completed_before(cutoff));
}

Expr archived_jobs_by_id(std::string value) { return eq(id, text(std::move(value))); }
Expr archived_jobs_status_ne(std::int32_t code) { return ne(status, int4(code)); }
Expr archived_jobs_ids_not_in_status(IdList ids, std::int32_t code) {
    // Matches listed ids found in the archive with another status; an id with no archived row
    // yields nothing here.
    return and_(archived_jobs_id_in_sql(std::move(ids)), archived_jobs_status_ne(code));
}

Expr archived_jobs_by_queue(std::string value) { return eq(queue, text(std::move(value))); }
Expr archived_jobs_in_namespace(std::string value) { return eq(namespace_, text(std::move(value))); }
Expr archived_jobs_queue_in_namespace(std::string q, std::string ns) {
    return and_(archived_jobs_by_queue(std::move(q)), archived_jobs_in_namespace(std::move(ns)));
}

Expr archived_jobs_by_status(std::int32_t code) { return eq(status, int4(code)); }
Expr archived_jobs_by_task(std::string value) { return eq(task_name, text(std::move(value))); }
Expr archived_jobs_metadata_like(std::string pattern) {
    // The pattern is bound as a parameter but keeps its LIKE meaning, so % and _ in it act as
    // wildcards. The closure keeps its own copy, which each write copies again.
    return Expr{[p = std::move(pattern)](Writer& w) { w.raw("(").column(metadata).raw(" LIKE ").param(text(p)).raw(")"); }};
}
Expr archived_jobs_error_like(std::string pattern) {
    return Expr{[p = std::move(pattern)](Writer& w) { w.raw("(").column(error).raw(" LIKE ").param(text(p)).raw(")"); }};
}
// Both creation bounds are inclusive: from 100 until 200 keeps rows created at exactly 100 and
// 200.
Expr archived_jobs_created_from(std::int64_t lower) { return cmp(created_at, Op::Ge, int8(lower)); }
Expr archived_jobs_created_until(std::int64_t upper) { return cmp(created_at, Op::Le, int8(upper)); }
// True selects descending order, newest first. Without the id, rows with equal times have no fixed
// order.
Order archived_jobs_created_order() { return {created_at, true}; }
std::vector<Order> archived_jobs_created_keyset_order() { return {{created_at, true}, {id, true}}; }
Expr archived_jobs_created_keyset_after(std::int64_t t, std::string cursor_id) {
    return keyset_after(created_at, t, std::move(cursor_id));
}
Order archived_jobs_completed_order() { return {completed_at, true}; }
// Same column order and directions as keyset_after; changing one without the other would skip or
// repeat rows between pages.
std::vector<Order> archived_jobs_completed_keyset_order() { return {{completed_at, true}, {id, true}}; }
Expr archived_jobs_completed_keyset_after(std::int64_t t, std::string cursor_id) {
    return keyset_after(completed_at, t, std::move(cursor_id));
}

}  // namespace kestro::sql
