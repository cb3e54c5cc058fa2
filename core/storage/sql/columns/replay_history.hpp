#pragma once
// Column references, select list and row reader of `replay_history`, one row per replay of a job.
#include <span>

#include "core/model/history_records.hpp"
#include "core/storage/sql/builder/writer.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql::replay_history {

inline constexpr std::string_view kTable = "replay_history";

inline constexpr Column id{kTable, "id"};
inline constexpr Column original_job_id{kTable, "original_job_id"};
inline constexpr Column replay_job_id{kTable, "replay_job_id"};
inline constexpr Column replayed_at{kTable, "replayed_at"};
inline constexpr Column original_result{kTable, "original_result"};
inline constexpr Column replay_result{kTable, "replay_result"};
inline constexpr Column original_error{kTable, "original_error"};
inline constexpr Column replay_error{kTable, "replay_error"};

}  // namespace kestro::sql::replay_history

namespace kestro::sql {

// The eight columns in table order, the fields of `ReplayHistoryEntry`.
std::span<const Column> replay_history_row_columns_sql();
Result<ReplayHistoryEntry> read_replay_history_entry(const Row& row);

}  // namespace kestro::sql
