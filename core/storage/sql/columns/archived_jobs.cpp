/*
 * Defines the select lists of the archive and turns its rows into `Job` values. A row must come
 * from the list that matches its reader, since columns are read by position: the full list for
 * `read_archived_job`, the shorter one for `read_archived_job_no_payload`.
 */
#include "core/storage/sql/columns/archived_jobs.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace {

using namespace archived_jobs;

constexpr Column kFullRow[] = {id,          queue,       task_name,  payload,    status,           priority,
                               created_at,  scheduled_at, started_at, completed_at, retry_count,    max_retries,
                               result,      error,       timeout_ms, unique_key, progress,         metadata,
                               notes,       cancel_requested, expires_at, result_ttl_ms, namespace_};

// Differs from the full list only by the missing payload and result; the remaining columns must
// keep their relative order for the shared reader.
constexpr Column kNoPayload[] = {id,          queue,        task_name,  status,      priority,   created_at,
                                 scheduled_at, started_at,  completed_at, retry_count, max_retries, error,
                                 timeout_ms,  unique_key,   progress,   metadata,    notes,      cancel_requested,
                                 expires_at,  result_ttl_ms, namespace_};

constexpr Column kQueueStatus[] = {queue, status};

// The archive keeps the jobs table's leading columns in the same order, so the jobs reader reads them.
Result<Job> read_job(const Row& row, bool with_payload) {
    // The same flag picks the expected width, 23 or 21, and tells `read_job_columns` which columns
    // to expect, so the two cannot disagree.
    RowReader r(row, with_payload ? std::size(kFullRow) : std::size(kNoPayload));
    Job job;
    read_job_columns(r, job, with_payload);
    if (auto s = r.status(); !s) return fail(s.error());
    return job;
}

}  // namespace

std::span<const Column> archived_jobs_full_row_columns_sql() { return kFullRow; }
std::span<const Column> archived_jobs_no_payload_columns_sql() { return kNoPayload; }
std::span<const Column> archived_jobs_queue_status_columns_sql() { return kQueueStatus; }
Expr archived_jobs_id_count_sql() { return count_of(id); }

std::vector<Expr> archived_jobs_status_count_columns_sql() { return {col(status), archived_jobs_id_count_sql()}; }
std::vector<Expr> archived_jobs_queue_status_count_columns_sql() {
    // The two plain columns must match `kQueueStatus`, the GROUP BY list, because every selected
    // column outside the count has to be grouped.
    return {col(queue), col(status), archived_jobs_id_count_sql()};
}

Result<Job> read_archived_job(const Row& row) { return read_job(row, true); }
Result<Job> read_archived_job_no_payload(const Row& row) { return read_job(row, false); }


}  // namespace kestro::sql
