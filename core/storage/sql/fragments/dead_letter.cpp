/*
 * Builds SQL conditions and orderings over the dead-letter columns; nothing here runs a statement.
 * Small comparisons are composed into larger filters, so a boundary changed in one of them carries
 * into the filters built on it. Retention compares strictly, while auto-retry includes its cutoff.
 */
#include "core/storage/sql/fragments/dead_letter.hpp"

#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/fragments/expiry.hpp"

namespace kestro::sql {

using namespace dead_letter;

Expr dead_letter_ttl_deadline() { return span_end(failed_at, result_ttl_ms); }
Expr dead_letter_ttl_elapsed(std::int64_t now) { return span_end_before(failed_at, result_ttl_ms, int8(now)); }
// With failed_at 1000 and a time-to-live of 500, the row is kept at now = 1500 and expires at
// 1501.
Expr dead_letter_own_ttl_expired(std::int64_t now) {
    return and_(is_not_null(result_ttl_ms), dead_letter_ttl_elapsed(now));
}
Expr dead_letter_no_ttl_expired(std::int64_t cutoff) {
    return and_(is_null(result_ttl_ms), dead_letter_failed_before(cutoff));
}
Expr dead_letter_failed_before(std::int64_t cutoff) { return cmp(failed_at, Op::Lt, int8(cutoff)); }

Expr dead_letter_retry_due(std::int64_t cutoff) { return cmp(failed_at, Op::Le, int8(cutoff)); }
// A ceiling of 3 admits counts 0, 1 and 2.
Expr dead_letter_retry_budget_left(std::int32_t ceiling) { return cmp(dlq_retry_count, Op::Lt, int4(ceiling)); }
Expr dead_letter_retry_window(std::int64_t cutoff, std::int32_t ceiling) {
    return and_(dead_letter_retry_due(cutoff), dead_letter_retry_budget_left(ceiling));
}
Expr dead_letter_retry_window_in_queues(std::int64_t cutoff, std::int32_t ceiling, IdList queues) {
    return and_(dead_letter_retry_window(cutoff, ceiling), dead_letter_queue_in_sql(std::move(queues)));
}
// A parameter named shed would hide the column here. True selects shed rows only, not both kinds.
Expr dead_letter_is_shed(bool flag) { return eq(shed, boolean(flag)); }
Expr dead_letter_auto_retry_filter(std::int64_t cutoff, std::int32_t ceiling, IdList queues, bool flag) {
    return and_(dead_letter_retry_window_in_queues(cutoff, ceiling, std::move(queues)), dead_letter_is_shed(flag));
}
Expr dead_letter_without_namespace() { return is_null(namespace_); }
Order dead_letter_auto_retry_order() { return {failed_at, false}; }

Order dead_letter_listing_order() { return {failed_at, true}; }
std::vector<Order> dead_letter_keyset_order() { return {{failed_at, true}, {id, true}}; }
Expr dead_letter_keyset_tie(std::int64_t time, std::string cursor_id) {
    return and_(eq(failed_at, int8(time)), cmp(id, Op::Lt, text(std::move(cursor_id))));
}
// After the cursor (1000, m) come rows that failed before 1000 and rows at 1000 whose id sorts
// below m, so ties are neither skipped nor repeated.
Expr dead_letter_keyset_after(std::int64_t time, std::string cursor_id) {
    return or_(dead_letter_failed_before(time), dead_letter_keyset_tie(time, std::move(cursor_id)));
}

Expr dead_letter_by_id(std::string value) { return eq(id, text(std::move(value))); }
Expr dead_letter_by_task(std::string value) { return eq(task_name, text(std::move(value))); }
Expr dead_letter_in_namespace(std::string value) { return eq(namespace_, text(std::move(value))); }

// An empty string still adds the filter; only nullopt leaves base matching across namespaces.
Expr dead_letter_scoped(Expr base, const std::optional<std::string>& ns) {
    if (!ns) return base;
    return and_(std::move(base), dead_letter_in_namespace(*ns));
}

}  // namespace kestro::sql
