#pragma once
// The per-job reads of job errors and replays, and the id selections and counts of the retention of
// job errors, task metrics and task logs. The age tests are strict: a row stamped at the cutoff stays.
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// Oldest attempt first; read with read_job_error.
Statement job_errors_by_job_select_sql(Dialect d, std::string job_id);
// Newest replay first; read with read_replay_history_entry.
Statement replay_history_by_original_select_sql(Dialect d, std::string original_job_id);

Statement job_errors_expired_ids_select_sql(Dialect d, std::int64_t cutoff);
Statement task_metrics_expired_ids_select_sql(Dialect d, std::int64_t cutoff);
Statement task_logs_expired_ids_select_sql(Dialect d, std::int64_t cutoff);
Statement job_errors_expired_count_sql(Dialect d, std::int64_t cutoff);
Statement task_metrics_expired_count_sql(Dialect d, std::int64_t cutoff);
Statement task_logs_expired_count_sql(Dialect d, std::int64_t cutoff);

}  // namespace kestro::sql
