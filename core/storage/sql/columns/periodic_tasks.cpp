/*
 * Decodes a periodic task by position, with the width taken from the header's list; the ten reads
 * must follow that list, and errors are checked once before the entry is returned.
 */
#include "core/storage/sql/columns/periodic_tasks.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<PeriodicEntry> read_periodic_task_row(const Row& row) {
    RowReader r(row, std::size(periodic_tasks_row_columns_sql));
    PeriodicEntry out;
    out.name = r.text();
    out.task_name = r.text();
    out.cron_expr = r.text();
    out.args = r.opt_blob();
    out.kwargs = r.opt_blob();
    out.queue = r.text();
    out.enabled = r.boolean();
    out.last_run = r.opt_i64();
    out.next_run = r.i64();
    out.timezone = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
