#pragma once
// The selects a durable step commit runs inside its transaction: the byte total, the position of a
// key, the step count, and the stored outcome at a position.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// sum(result_len): NULL (read as absent) when the job has no step.
Statement job_steps_result_bytes_select_sql(Dialect d, std::string job_id);
Statement job_steps_seq_by_key_select_sql(Dialect d, std::string job_id, std::string step_key);
Statement job_steps_count_sql(Dialect d, std::string job_id);
// Read with read_step_run_result and read_step_sleep_wake.
Statement job_steps_result_at_seq_select_sql(Dialect d, std::string job_id, std::int32_t seq);
Statement job_steps_wake_at_seq_select_sql(Dialect d, std::string job_id, std::int32_t seq);

}  // namespace kestro::sql
