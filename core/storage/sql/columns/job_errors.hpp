#pragma once
// Column references, select list and row reader of `job_errors`, one row per failed attempt.
#include <span>

#include "core/model/history_records.hpp"
#include "core/storage/sql/builder/writer.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql::job_errors {

inline constexpr std::string_view kTable = "job_errors";

inline constexpr Column id{kTable, "id"};
inline constexpr Column job_id{kTable, "job_id"};
inline constexpr Column attempt{kTable, "attempt"};
inline constexpr Column error{kTable, "error"};
inline constexpr Column failed_at{kTable, "failed_at"};

}  // namespace kestro::sql::job_errors

namespace kestro::sql {

// id, job_id, attempt, error, failed_at: the fields of `JobError` in order.
std::span<const Column> job_errors_row_columns_sql();
Result<JobError> read_job_error(const Row& row);

}  // namespace kestro::sql
