/*
 * Supplies the filters and sort orders for reading and purging logs, metrics and replay records.
 * Each condition stands alone with one bind, so a statement can combine just the ones it needs.
 * Lower bounds are inclusive and purge cutoffs exclusive: with both set to 1000, a row stamped
 * 1000 is read and is not purged.
 */
#include "core/storage/sql/fragments/logs_metrics_replays.hpp"

#include "core/storage/sql/columns/replay_history.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"

namespace kestro::sql {

Expr task_logs_by_job(std::string v) { return eq(task_logs::job_id, text(std::move(v))); }
Expr task_logs_logged_since(std::int64_t lower) { return cmp(task_logs::logged_at, Op::Ge, int8(lower)); }
Expr task_logs_by_task(std::string v) { return eq(task_logs::task_name, text(std::move(v))); }
Expr task_logs_by_level(std::string v) { return eq(task_logs::level, text(std::move(v))); }
Expr task_logs_in_namespace(std::string v) { return eq(task_logs::namespace_, text(std::move(v))); }
// Sorts by time alone, so lines logged at the same time have no fixed sequence; the newest-first
// order has the same limit.
Order task_logs_oldest_first() { return {task_logs::logged_at, false}; }
Order task_logs_newest_first() { return {task_logs::logged_at, true}; }
Expr task_logs_logged_before(std::int64_t cutoff) { return cmp(task_logs::logged_at, Op::Lt, int8(cutoff)); }

Expr task_metrics_recorded_since(std::int64_t lower) { return cmp(task_metrics::recorded_at, Op::Ge, int8(lower)); }
Expr task_metrics_by_task(std::string v) { return eq(task_metrics::task_name, text(std::move(v))); }
Expr task_metrics_in_namespace(std::string v) { return eq(task_metrics::namespace_, text(std::move(v))); }
Order task_metrics_listing_order() { return {task_metrics::recorded_at, true}; }
// A cutoff of 1000 matches a metric recorded at 999 but not one recorded at 1000.
Expr task_metrics_recorded_before(std::int64_t cutoff) {
    return cmp(task_metrics::recorded_at, Op::Lt, int8(cutoff));
}

Expr replay_history_by_job(std::string v) { return eq(replay_history::original_job_id, text(std::move(v))); }

}  // namespace kestro::sql
