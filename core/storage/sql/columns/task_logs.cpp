/*
 * Keeps the `task_logs` select list beside the reader that turns a row into a `LogEntry`; the list
 * also gives the reader its column count.
 */
#include "core/storage/sql/columns/task_logs.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace {
using namespace task_logs;
// Order must match the reads below: fields are taken by position, not by name.
constexpr Column kRow[] = {id, job_id, task_name, level, message, extra, logged_at, namespace_};
}  // namespace

std::span<const Column> task_logs_row_columns_sql() { return kRow; }

Result<LogEntry> read_log_entry(const Row& row) {
    RowReader r(row, std::size(kRow));
    LogEntry e;
    e.id = r.text();
    e.job_id = r.text();
    e.task_name = r.text();
    e.level = r.text();
    e.message = r.text();
    e.extra = r.opt_text();
    e.logged_at = r.i64();
    e.namespace_ = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return e;
}

}  // namespace kestro::sql
