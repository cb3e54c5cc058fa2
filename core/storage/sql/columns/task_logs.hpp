#pragma once
// Column references, select list and row reader of `task_logs`, the log lines tasks write.
#include <span>

#include "core/model/history_records.hpp"
#include "core/storage/sql/builder/writer.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql::task_logs {

inline constexpr std::string_view kTable = "task_logs";

inline constexpr Column id{kTable, "id"};
inline constexpr Column job_id{kTable, "job_id"};
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column level{kTable, "level"};
inline constexpr Column message{kTable, "message"};
inline constexpr Column extra{kTable, "extra"};
inline constexpr Column logged_at{kTable, "logged_at"};
inline constexpr Column namespace_{kTable, "namespace"};

}  // namespace kestro::sql::task_logs

namespace kestro::sql {

// The eight columns in table order, the fields of `LogEntry`.
std::span<const Column> task_logs_row_columns_sql();
Result<LogEntry> read_log_entry(const Row& row);

}  // namespace kestro::sql
