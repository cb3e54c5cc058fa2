// Job reads, listings and statistics: the shared code of both SQL stores.
#include "core/storage/sql/store/reads.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

// Serves the PostgreSQL store's job reads, listings, counts and the progress update by handing
// each call to the function of the same name in sql_store, with the store itself as first
// argument. No SQL, transaction or cache lives here, and results and errors go back to the caller
// unchanged, so a change in behaviour belongs in the shared code and reaches the SQLite store too.
// The sql_store:: prefix is required: inside a member, the bare name would find the member itself,
// which takes no store argument.
Result<std::optional<Job>> PostgresStorage::get_job(const std::string& job_id, const Namespace& ns) {
    return sql_store::get_job(*this, job_id, ns);
}

// Neighbouring filters share a type (three of the four optional strings follow queue, then the two
// creation bounds, then limit and offset), so a swapped pair still compiles; keep the order equal
// to the shared function's.
Result<std::vector<Job>> PostgresStorage::list_jobs_filtered( std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name, const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like, std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return sql_store::list_jobs_filtered(*this, status, queue, task_name, metadata_like, error_like, created_after, created_before, limit, offset, ns);
}

// Takes a keyset cursor where list_jobs_filtered takes an offset; an empty cursor is passed on as
// it is.
Result<std::vector<Job>> PostgresStorage::list_jobs_filtered_after( std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name, const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like, std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit, const std::optional<KeysetCursor>& after, const Namespace& ns) {
    return sql_store::list_jobs_filtered_after(*this, status, queue, task_name, metadata_like, error_like, created_after, created_before, limit, after, ns);
}

Result<std::vector<Job>> PostgresStorage::list_archived(std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return sql_store::list_archived(*this, limit, offset, ns);
}

Result<std::vector<Job>> PostgresStorage::list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& after, const Namespace& ns) {
    return sql_store::list_archived_after(*this, limit, after, ns);
}

Result<QueueStats> PostgresStorage::stats(const Namespace& ns) {
    return sql_store::stats(*this, ns);
}

Result<QueueStats> PostgresStorage::stats_by_queue(const std::string& queue, const Namespace& ns) {
    return sql_store::stats_by_queue(*this, queue, ns);
}

Result<std::unordered_map<std::string, QueueStats>> PostgresStorage::stats_all_queues(const Namespace& ns) {
    return sql_store::stats_all_queues(*this, ns);
}

Result<std::int64_t> PostgresStorage::count_running_by_task(const std::string& task_name, const Namespace& ns) {
    return sql_store::count_running_by_task(*this, task_name, ns);
}

Result<std::int64_t> PostgresStorage::count_running_by_queue(const std::string& queue, const Namespace& ns) {
    return sql_store::count_running_by_queue(*this, queue, ns);
}

// Takes no namespace, unlike the running counts above, so a caller cannot narrow this count to
// one.
Result<std::int64_t> PostgresStorage::count_pending_by_queue(const std::string& queue) {
    return sql_store::count_pending_by_queue(*this, queue);
}

Result<std::vector<std::string>> PostgresStorage::get_dependents(const std::string& job_id, const Namespace& ns) {
    return sql_store::get_dependents(*this, job_id, ns);
}

Result<std::vector<std::string>> PostgresStorage::get_dependencies(const std::string& job_id, const Namespace& ns) {
    return sql_store::get_dependencies(*this, job_id, ns);
}

Result<std::vector<JobError>> PostgresStorage::get_job_errors(const std::string& job_id, const Namespace& ns) {
    return sql_store::get_job_errors(*this, job_id, ns);
}

// Returns a Status, so the caller learns of success or an error and nothing more. The progress
// value is forwarded as given: 150 reaches the shared code as 150.
Status PostgresStorage::update_progress(const std::string& job_id, std::int32_t progress, const Namespace& ns) {
    return sql_store::update_progress(*this, job_id, progress, ns);
}

}  // namespace kestro::postgres
