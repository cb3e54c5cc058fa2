// Cancellation of Pending jobs with the jobs that wait on them, cancel requests, requeue: the shared SQL
// operations.
#include "core/storage/sql/store/cancellation.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

Result<bool> SqliteStorage::cancel_job(const std::string& job_id, const Namespace& ns) {
    return sql_store::cancel_job(*this, job_id, ns);
}

Status SqliteStorage::cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns) {
    return sql_store::cancel_dependents(*this, job_id, reason, ns);
}

Result<bool> SqliteStorage::request_cancel(const std::string& job_id, const Namespace& ns) {
    return sql_store::request_cancel(*this, job_id, ns);
}

Result<bool> SqliteStorage::is_cancel_requested(const std::string& job_id, const Namespace& ns) {
    return sql_store::is_cancel_requested(*this, job_id, ns);
}

Result<bool> SqliteStorage::requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns) {
    return sql_store::requeue_job(*this, job_id, now, ns);
}

}  // namespace kestro::sqlite
