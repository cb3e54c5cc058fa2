// Job-result records: metrics and recorded errors.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/sql/store/results.hpp"

namespace kestro::postgres {

// Passes this store as the first argument of the shared function and returns its Status unchanged,
// so a failure reaches the caller as it was reported.
Status PostgresStorage::record_metric(const std::string& task_name, const std::string& job_id,
                                      std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                      const Namespace& ns) {
    return sql_store::record_metric(*this, task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns);
}

// The attempt travels beside the job id as its own argument, whereas record_metric takes no
// attempt at all.
Status PostgresStorage::record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                         const Namespace& ns) {
    return sql_store::record_job_error(*this, job_id, attempt, error, ns);
}

}  // namespace kestro::postgres
