// Settings, distributed locks, token buckets, queue pause marks and circuit-breaker records.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/sql/store/coordination.hpp"

namespace kestro::postgres {

// The store itself goes to the shared SQL code, which does the work, and the other methods here
// follow the same pattern. A caller must keep three outcomes apart: an error, true and false. Both
// identifiers are strings, so swapping them would still compile.
Result<bool> PostgresStorage::acquire_lock(const std::string& lock_name, const std::string& owner_id,
                                           std::int64_t ttl_ms) {
    return sql_store::acquire_lock(*this, lock_name, owner_id, ttl_ms);
}

// Takes a duration but no current time, as acquire_lock does, so the choice of clock is left to
// the shared code.
Result<bool> PostgresStorage::extend_lock(const std::string& lock_name, const std::string& owner_id,
                                          std::int64_t ttl_ms) {
    return sql_store::extend_lock(*this, lock_name, owner_id, ttl_ms);
}

Result<bool> PostgresStorage::release_lock(const std::string& lock_name, const std::string& owner_id) {
    return sql_store::release_lock(*this, lock_name, owner_id);
}

// An empty optional is a successful answer without a LockInfo, while a failure sits in the
// Result's error. Test the Result first, then the optional inside it.
Result<std::optional<LockInfo>> PostgresStorage::get_lock_info(const std::string& lock_name) {
    return sql_store::get_lock_info(*this, lock_name);
}

// Here the caller supplies the current time, unlike acquire_lock and extend_lock.
Result<std::uint64_t> PostgresStorage::reap_expired_locks(std::int64_t now) {
    return sql_store::reap_expired_locks(*this, now);
}

// The limits arrive with the call, not through a separate setup method. Both are doubles, so the
// compiler will not catch them in the wrong order.
Result<bool> PostgresStorage::acquire_rate_limit_token(const std::string& key, double max_tokens, double refill_rate) {
    return sql_store::acquire_rate_limit_token(*this, key, max_tokens, refill_rate);
}

Result<bool> PostgresStorage::return_rate_limit_token(const std::string& key) {
    return sql_store::return_rate_limit_token(*this, key);
}

Result<std::optional<std::string>> PostgresStorage::get_setting(const std::string& key) {
    return sql_store::get_setting(*this, key);
}

Status PostgresStorage::set_setting(const std::string& key, const std::string& value) {
    return sql_store::set_setting(*this, key, value);
}

// `expected` is optional so that having no value stays distinct from an empty string. The bool is
// an answer of its own, where set_setting reports only success or failure.
Result<bool> PostgresStorage::set_setting_if(const std::string& key, const std::optional<std::string>& expected,
                                             const std::string& value) {
    return sql_store::set_setting_if(*this, key, expected, value);
}

Result<bool> PostgresStorage::delete_setting(const std::string& key) { return sql_store::delete_setting(*this, key); }

Result<std::unordered_map<std::string, std::string>> PostgresStorage::list_settings() {
    return sql_store::list_settings(*this);
}

Status PostgresStorage::pause_queue(const std::string& queue) { return sql_store::pause_queue(*this, queue); }

Status PostgresStorage::resume_queue(const std::string& queue) { return sql_store::resume_queue(*this, queue); }

Result<std::vector<std::string>> PostgresStorage::list_paused_queues() { return sql_store::list_paused_queues(*this); }

Result<std::optional<CircuitBreakerState>> PostgresStorage::get_circuit_breaker(const std::string& task_name) {
    return sql_store::get_circuit_breaker(*this, task_name);
}

Result<std::vector<CircuitBreakerState>> PostgresStorage::list_circuit_breakers() {
    return sql_store::list_circuit_breakers(*this);
}

Status PostgresStorage::save_circuit_breaker(const CircuitBreakerState& state) {
    return sql_store::save_circuit_breaker(*this, state);
}

// Takes the task name and a BreakerChange separately, where save_circuit_breaker takes one
// complete CircuitBreakerState.
Status PostgresStorage::update_circuit_breaker(const std::string& task_name, const BreakerChange& change) {
    return sql_store::update_circuit_breaker(*this, task_name, change);
}

}  // namespace kestro::postgres
