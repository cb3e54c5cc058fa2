/*
 * Pairs the select list for periodic tasks with a reader that decodes it by position. The column
 * constants feed the list, and the list's length gives the reader its expected width, but the
 * order of reads is written out separately in the reader.
 */
#pragma once
// Columns of `periodic_tasks`, in PeriodicEntry field order, and the row reader.
#include "core/model/history_records.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace periodic_tasks {
inline constexpr std::string_view kTable = "periodic_tasks";
inline constexpr Column name{kTable, "name"};
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column cron_expr{kTable, "cron_expr"};
inline constexpr Column args{kTable, "args"};
inline constexpr Column kwargs{kTable, "kwargs"};
inline constexpr Column queue{kTable, "queue"};
inline constexpr Column enabled{kTable, "enabled"};
inline constexpr Column last_run{kTable, "last_run"};
inline constexpr Column next_run{kTable, "next_run"};
inline constexpr Column timezone{kTable, "timezone"};
}  // namespace periodic_tasks

// Adding a column here raises the expected width at once, so the reader needs a matching read at
// the same position.
inline constexpr Column periodic_tasks_row_columns_sql[] = {
    periodic_tasks::name,    periodic_tasks::task_name, periodic_tasks::cron_expr, periodic_tasks::args,
    periodic_tasks::kwargs,  periodic_tasks::queue,     periodic_tasks::enabled,   periodic_tasks::last_run,
    periodic_tasks::next_run, periodic_tasks::timezone,
};

Result<PeriodicEntry> read_periodic_task_row(const Row& row);

}  // namespace kestro::sql
