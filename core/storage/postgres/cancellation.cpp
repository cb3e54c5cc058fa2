// Cancellation, cancel requests, requeue and dependents.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/sql/store/cancellation.hpp"

namespace kestro::postgres {

// Passes this store to the sql_store routine and returns its result or error unchanged, as the
// other methods here do; no transaction is opened and no check is made at this level.
Result<bool> PostgresStorage::cancel_job(const std::string& job_id, const Namespace& ns) {
    return sql_store::cancel_job(*this, job_id, ns);
}

Status PostgresStorage::cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns) {
    return sql_store::cancel_dependents(*this, job_id, reason, ns);
}

Result<bool> PostgresStorage::request_cancel(const std::string& job_id, const Namespace& ns) {
    return sql_store::request_cancel(*this, job_id, ns);
}

Result<bool> PostgresStorage::is_cancel_requested(const std::string& job_id, const Namespace& ns) {
    return sql_store::is_cancel_requested(*this, job_id, ns);
}

// The time is the caller's and goes through as given; no clock is read here.
Result<bool> PostgresStorage::requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns) {
    return sql_store::requeue_job(*this, job_id, now, ns);
}

}  // namespace kestro::postgres
