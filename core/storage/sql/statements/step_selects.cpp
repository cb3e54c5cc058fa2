/*
 * Builds the reads of a job's recorded steps, each limited to one job id. All but the count go
 * through the one-row shape, and the filters and column lists come from shared fragments.
 */
#include "core/storage/sql/statements/step_selects.hpp"

#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"

namespace kestro::sql {

Statement job_steps_result_bytes_select_sql(Dialect d, std::string job_id) {
    return select_one_row(d, job_steps::kTable, {job_steps_result_bytes()}, job_steps_job_id_eq(std::move(job_id)));
}

Statement job_steps_seq_by_key_select_sql(Dialect d, std::string job_id, std::string step_key) {
    // A key with no step gives an empty result, not a seq of 0.
    return select_one_row(d, job_steps::kTable, {col(job_steps::seq)},
                          job_steps_job_key_eq(std::move(job_id), std::move(step_key)));
}

Statement job_steps_count_sql(Dialect d, std::string job_id) {
    // Unlike the look-ups, a count returns a row even when nothing matches, holding 0.
    return select_count(d, job_steps::kTable, job_steps_job_id_eq(std::move(job_id)));
}

Statement job_steps_result_at_seq_select_sql(Dialect d, std::string job_id, std::int32_t seq) {
    return select_one_row(d, job_steps::kTable, columns(job_steps_run_result_columns_sql),
                          job_steps_job_seq_eq(std::move(job_id), seq));
}

Statement job_steps_wake_at_seq_select_sql(Dialect d, std::string job_id, std::int32_t seq) {
    // Filters exactly as the result look-up above does; only the columns differ, so each needs its
    // own row reader.
    return select_one_row(d, job_steps::kTable, columns(job_steps_sleep_wake_columns_sql),
                          job_steps_job_seq_eq(std::move(job_id), seq));
}

}  // namespace kestro::sql
