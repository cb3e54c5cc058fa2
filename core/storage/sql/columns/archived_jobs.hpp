#pragma once
// Column references, select lists and row readers of `archived_jobs`, the finished jobs. The archive's
// 23 columns are the first 23 of `jobs`, in the same order.
#include <span>
#include <vector>

#include "core/model/job.hpp"
#include "core/storage/sql/builder/expr.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql::archived_jobs {

inline constexpr std::string_view kTable = "archived_jobs";

inline constexpr Column id{kTable, "id"};
inline constexpr Column queue{kTable, "queue"};
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column payload{kTable, "payload"};
inline constexpr Column status{kTable, "status"};
inline constexpr Column priority{kTable, "priority"};
inline constexpr Column created_at{kTable, "created_at"};
inline constexpr Column scheduled_at{kTable, "scheduled_at"};
inline constexpr Column started_at{kTable, "started_at"};
inline constexpr Column completed_at{kTable, "completed_at"};
inline constexpr Column retry_count{kTable, "retry_count"};
inline constexpr Column max_retries{kTable, "max_retries"};
inline constexpr Column result{kTable, "result"};
inline constexpr Column error{kTable, "error"};
inline constexpr Column timeout_ms{kTable, "timeout_ms"};
inline constexpr Column unique_key{kTable, "unique_key"};
inline constexpr Column progress{kTable, "progress"};
inline constexpr Column metadata{kTable, "metadata"};
inline constexpr Column notes{kTable, "notes"};
inline constexpr Column cancel_requested{kTable, "cancel_requested"};
inline constexpr Column expires_at{kTable, "expires_at"};
inline constexpr Column result_ttl_ms{kTable, "result_ttl_ms"};
inline constexpr Column namespace_{kTable, "namespace"};

}  // namespace kestro::sql::archived_jobs

namespace kestro::sql {

// Every column in table order (23 values): the by-id read.
std::span<const Column> archived_jobs_full_row_columns_sql();
// The same less payload and result (21 values): the listings.
std::span<const Column> archived_jobs_no_payload_columns_sql();
// status, count(id) / queue, status, count(id): the statistics counts, and their GROUP BY lists.
std::vector<Expr> archived_jobs_status_count_columns_sql();
std::vector<Expr> archived_jobs_queue_status_count_columns_sql();
std::span<const Column> archived_jobs_queue_status_columns_sql();
Expr archived_jobs_id_count_sql();

// A row of the 23-column list as a `Job` (has_deps false, no debounce key: the archive keeps neither).
Result<Job> read_archived_job(const Row& row);
// A row of the 21-column list; payload and result stay empty.
Result<Job> read_archived_job_no_payload(const Row& row);

// Status counts of the archive are read by the jobs table's readers (read_status_count and
// read_queue_status_count in jobs.hpp): the two select lists have the same shape.

}  // namespace kestro::sql
