/*
 * Builds read statements over the history tables in two shapes: ordered lists for one job, and an
 * id batch paired with a count for each table that retention trims. Nothing runs here; each
 * function returns a rendered Statement for the caller to execute. For one table the id select and
 * the count share a single age predicate, so with the same cutoff both speak of the same set of
 * rows.
 */
#include "core/storage/sql/statements/history_selects.hpp"

#include "core/storage/sql/columns/job_errors.hpp"
#include "core/storage/sql/columns/replay_history.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/fragments/logs_metrics_replays.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"

namespace kestro::sql {

// Sets no limit, so a job with many failed attempts gets them all back in one result.
Statement job_errors_by_job_select_sql(Dialect d, std::string job_id) {
    return render(d, Select{.table = job_errors::kTable,
                            .items = columns(job_errors_row_columns_sql()),
                            .where = job_errors_job_id_eq(std::move(job_id)),
                            .order_by = {job_errors_attempt_asc()}});
}

// The true in the order entry asks for descending order.
Statement replay_history_by_original_select_sql(Dialect d, std::string original_job_id) {
    return render(d, Select{.table = replay_history::kTable,
                            .items = columns(replay_history_row_columns_sql()),
                            .where = replay_history_by_job(std::move(original_job_id)),
                            .order_by = {{replay_history::replayed_at, true}}});
}

// The ids fit the list that job_errors_delete_by_ids_sql takes.
Statement job_errors_expired_ids_select_sql(Dialect d, std::int64_t cutoff) {
    return select_id_batch(d, job_errors::id, job_errors_failed_before(cutoff));
}
Statement task_metrics_expired_ids_select_sql(Dialect d, std::int64_t cutoff) {
    return select_id_batch(d, task_metrics::id, task_metrics_recorded_before(cutoff));
}
Statement task_logs_expired_ids_select_sql(Dialect d, std::int64_t cutoff) {
    return select_id_batch(d, task_logs::id, task_logs_logged_before(cutoff));
}
// Change this predicate only together with the one in the id select, or the count stops matching
// what that select can reach.
Statement job_errors_expired_count_sql(Dialect d, std::int64_t cutoff) {
    return select_count(d, job_errors::kTable, job_errors_failed_before(cutoff));
}
Statement task_metrics_expired_count_sql(Dialect d, std::int64_t cutoff) {
    return select_count(d, task_metrics::kTable, task_metrics_recorded_before(cutoff));
}
Statement task_logs_expired_count_sql(Dialect d, std::int64_t cutoff) {
    return select_count(d, task_logs::kTable, task_logs_logged_before(cutoff));
}

}  // namespace kestro::sql
