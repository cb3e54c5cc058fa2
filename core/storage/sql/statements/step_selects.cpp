#include "core/storage/sql/statements/step_selects.hpp"

#include "core/storage/sql/builder/row_reader.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"

namespace kestro::sql {

namespace steps = job_steps_ref;

Statement job_steps_result_bytes_select_sql(Dialect d, std::string job_id) {
    return select_one_row(d, steps::kTable, {job_steps_result_bytes()}, job_steps_job_id_eq(std::move(job_id)));
}

Statement job_steps_seq_by_key_select_sql(Dialect d, std::string job_id, std::string step_key) {
    return select_one_row(d, steps::kTable, {col(steps::seq)},
                          job_steps_job_key_eq(std::move(job_id), std::move(step_key)));
}

Statement job_steps_count_sql(Dialect d, std::string job_id) {
    return select_count(d, steps::kTable, job_steps_job_id_eq(std::move(job_id)));
}

Statement job_steps_result_at_seq_select_sql(Dialect d, std::string job_id, std::int32_t seq) {
    return select_one_row(d, steps::kTable, {col(steps::step_key), col(steps::kind), col(steps::result)},
                          job_steps_job_seq_eq(std::move(job_id), seq));
}

Statement job_steps_wake_at_seq_select_sql(Dialect d, std::string job_id, std::int32_t seq) {
    return select_one_row(d, steps::kTable, {col(steps::step_key), col(steps::kind), col(steps::wake_at)},
                          job_steps_job_seq_eq(std::move(job_id), seq));
}

Result<StoredRunStep> read_stored_run_step(const Row& row) {
    RowReader r(row, 3);
    StoredRunStep out;
    out.step_key = r.text();
    out.kind = r.text();
    out.result = r.opt_blob();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<StoredSleepStep> read_stored_sleep_step(const Row& row) {
    RowReader r(row, 3);
    StoredSleepStep out;
    out.step_key = r.text();
    out.kind = r.text();
    out.wake_at = r.opt_i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
