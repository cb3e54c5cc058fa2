/*
 * Keeps the `task_metrics` select list beside the reader that builds a `MetricEntry` from it.
 */
#include "core/storage/sql/columns/task_metrics.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace {
using namespace task_metrics;
// Here task_name precedes job_id, the reverse of the log list; both are text, so a swapped read
// would still compile.
constexpr Column kRow[] = {id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, namespace_};
}  // namespace

std::span<const Column> task_metrics_row_columns_sql() { return kRow; }

Result<MetricEntry> read_metric_entry(const Row& row) {
    RowReader r(row, std::size(kRow));
    MetricEntry e;
    e.id = r.text();
    e.task_name = r.text();
    e.job_id = r.text();
    e.wall_time_ns = r.i64();
    e.memory_bytes = r.i64();
    e.succeeded = r.boolean();
    e.recorded_at = r.i64();
    e.namespace_ = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return e;
}

}  // namespace kestro::sql
