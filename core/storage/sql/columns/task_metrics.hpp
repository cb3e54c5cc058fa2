#pragma once
// Column references, select list and row reader of `task_metrics`, one row per measured execution.
#include <span>

#include "core/model/history_records.hpp"
#include "core/storage/sql/builder/writer.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql::task_metrics {

inline constexpr std::string_view kTable = "task_metrics";

inline constexpr Column id{kTable, "id"};
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column job_id{kTable, "job_id"};
inline constexpr Column wall_time_ns{kTable, "wall_time_ns"};
inline constexpr Column memory_bytes{kTable, "memory_bytes"};
inline constexpr Column succeeded{kTable, "succeeded"};
inline constexpr Column recorded_at{kTable, "recorded_at"};
inline constexpr Column namespace_{kTable, "namespace"};

}  // namespace kestro::sql::task_metrics

namespace kestro::sql {

// The eight columns in table order, the fields of `MetricEntry`.
std::span<const Column> task_metrics_row_columns_sql();
Result<MetricEntry> read_metric_entry(const Row& row);

}  // namespace kestro::sql
