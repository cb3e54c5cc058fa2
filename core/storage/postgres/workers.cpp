// The worker registry: the shared code of both SQL stores.
#include "core/storage/sql/store/workers.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

// The registration carries no start time and none is passed here, in contrast to
// register_worker_unless_held.
Status PostgresStorage::register_worker(const WorkerRegistration& w) {
    return sql_store::register_worker(*this, w);
}

Result<bool> PostgresStorage::worker_heartbeat(const std::string& worker_id, const std::optional<std::string>& resource_health) {
    return sql_store::worker_heartbeat(*this, worker_id, resource_health);
}

Status PostgresStorage::set_worker_status(const std::string& worker_id, bool draining) {
    return sql_store::set_worker_status(*this, worker_id, draining);
}

Status PostgresStorage::unregister_worker(const std::string& worker_id) {
    return sql_store::unregister_worker(*this, worker_id);
}

// The caller supplies `started_at`, so it can build the matching WorkerIdentity with identity_of
// for later stamps and removal. `started_at` and `stale_before` are neighbours of the same type,
// and swapping them would still compile.
Result<std::optional<WorkerRecord>> PostgresStorage::register_worker_unless_held(const WorkerRegistration& w,
                                                                          std::int64_t started_at,
                                                                          std::int64_t stale_before,
                                                                          const std::optional<WorkerIdentity>& replacing) {
    return sql_store::register_worker_unless_held(*this, w, started_at, stale_before, replacing);
}

// `draining` has three states, and an absent value must not be folded into false. The full
// identity, not just the worker id, says which registration is meant.
Result<RegistrationStamp> PostgresStorage::stamp_worker_registration(const WorkerIdentity& who, std::optional<bool> draining) {
    return sql_store::stamp_worker_registration(*this, who, draining);
}

// Takes host, pid and start time with the id, where unregister_worker takes the id alone, so a
// later registration under the same id can be told apart.
Result<bool> PostgresStorage::unregister_worker_registration(const WorkerIdentity& who) {
    return sql_store::unregister_worker_registration(*this, who);
}

Result<std::vector<WorkerRecord>> PostgresStorage::list_workers() {
    return sql_store::list_workers(*this);
}

// Takes no cutoff from the caller, unlike live_workers.
Result<std::vector<std::string>> PostgresStorage::reap_dead_workers() {
    return sql_store::reap_dead_workers(*this);
}

Result<std::vector<std::string>> PostgresStorage::live_workers(std::int64_t cutoff) {
    return sql_store::live_workers(*this, cutoff);
}

}  // namespace kestro::postgres
