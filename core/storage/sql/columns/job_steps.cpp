/*
 * Turns step rows into structs by position, one reader per select list in the header, with the
 * width taken from that list. Reads must keep the list's order, and no struct is returned once a
 * cell has failed.
 */
#include "core/storage/sql/columns/job_steps.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<JobStepRow> read_job_step_row(const Row& row) {
    RowReader r(row, std::size(job_steps_row_columns_sql));
    JobStepRow out;
    out.id = r.text();
    out.job_id = r.text();
    out.namespace_ = r.opt_text();
    out.step_key = r.text();
    out.seq = r.i32();
    out.kind = r.text();
    out.result = r.opt_blob();
    out.result_len = r.i32();
    out.wake_at = r.opt_i64();
    out.created_at = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<StepRunResult> read_step_run_result(const Row& row) {
    RowReader r(row, std::size(job_steps_run_result_columns_sql));
    StepRunResult out;
    out.step_key = r.text();
    out.kind = r.text();
    out.result = r.opt_blob();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<StepSleepWake> read_step_sleep_wake(const Row& row) {
    RowReader r(row, std::size(job_steps_sleep_wake_columns_sql));
    StepSleepWake out;
    out.step_key = r.text();
    out.kind = r.text();
    // The run-result list is also three columns wide and differs only in this last cell, so the
    // width check cannot tell the two row shapes apart.
    out.wake_at = r.opt_i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
