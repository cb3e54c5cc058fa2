/*
 * Builds the dead letter a job turns into, field by field, and passes the SQLite move on to
 * sql_store.
 */
#include "core/storage/dead_letter_move.hpp"

#include "core/storage/job_notes.hpp"
#include "core/storage/sql/store/endings.hpp"

namespace kestro {

DeadJobEntry dead_letter_entry(const Job& job, std::string id, const std::string& error,
                               const std::optional<std::string>& marker, bool shed, std::int64_t failed_at) {
    DeadJobEntry e;
    e.id = std::move(id);
    e.original_job_id = job.id;
    e.queue = job.queue;
    e.task_name = job.task_name;
    e.payload = job.payload;
    e.error = error;
    e.retry_count = job.retry_count;
    e.failed_at = failed_at;
    // With marker M and job metadata J the entry gets metadata M and job_metadata J; without a
    // marker it gets metadata J and job_metadata stays unset. dlq_retried_metadata relies on this
    // when it picks its source.
    e.metadata = marker ? marker : job.metadata;
    e.notes = job.notes;
    e.priority = job.priority;
    e.max_retries = job.max_retries;
    e.timeout_ms = job.timeout_ms;
    e.result_ttl_ms = job.result_ttl_ms;
    e.namespace_ = job.namespace_;
    // Read from the job's metadata even when a marker is given, so the marker does not reset the
    // count.
    e.dlq_retry_count = dlq_retry_count_from_metadata(job.metadata);
    e.shed = shed;
    e.origin_job_id = origin_job_id(job);
    if (marker) e.job_metadata = job.metadata;
    return e;
}

Status move_to_dead_letter_sqlite(sqlite::SqliteStorage& store, const Job& job, const std::string& error,
                                  const std::optional<std::string>& marker, bool shed,
                                  const std::optional<EndingFence>& fence) {
    return sql_store::move_to_dead_letter(store, job, error, marker, shed, fence);
}

}  // namespace kestro
