// Facade: migration and the contract floor, locks and the reaper elections, rate limits, settings,
// pause marks, circuit breakers and the worker registry.
#include "core/model/contract_floor.hpp"
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro {

namespace {

// Forwards coordination calls through visit to whichever backend the Storage holds, so a backend
// needs a member of the same name that accepts the same arguments. Four methods add logic of their
// own. migrate follows the backend's migration with check_contract_floor, which reads its level
// through get_setting. extend_or_acquire_lock joins two lock calls, and
// reap_dead_workers_if_leader uses it to choose one reaper before calling reap_dead_workers.
// Failures travel back as values in Result or Status, except in that last method, which logs them
// and returns an empty list.
constexpr std::string_view kReaperLock = "kestro:reaper";
// The lease is 15 seconds, and each later reap call by the holder renews it in full. The holder
// must therefore call more often than every 15,000 ms to keep the role; with a longer gap the
// lease can lapse and another worker may take over.
constexpr std::int64_t kReaperLeaseMs = 15'000;

}  // namespace

// Success needs both steps: the backend's own migration, then the contract-floor check. An error
// from the check replaces the report, so a caller that receives a report knows the stored contract
// level is one this build accepts.
Result<MigrationReport> Storage::migrate() {
    auto report = visit([](auto& s) { return s.migrate(); });
    if (!report) return report;
    KESTRO_TRY(check_contract_floor());
    return report;
}

// A failed read is an error, while a setting that was never written passes, because no floor has
// been recorded. A stored value must parse and must not exceed kContractLevel. If kContractLevel
// were 5, stored levels 4 and 5 would pass and 6 would give ContractTooNew{6, 5}.
Status Storage::check_contract_floor() {
    auto stored = get_setting(std::string(kContractFloorKey));
    if (!stored) return std::unexpected(std::move(stored).error());
    // This looks at the optional inside the Result, so it tests for a missing setting and not for
    // an empty string. An empty value still goes on to the parser.
    if (!*stored) return {};
    auto level = parse_contract_floor(**stored);
    if (!level) return std::unexpected(std::move(level).error());
    if (*level > kContractLevel) return fail(QueueError::ContractTooNew{*level, kContractLevel});
    return {};
}

Result<bool> Storage::acquire_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) {
    return visit([&](auto& s) { return s.acquire_lock(lock_name, owner_id, ttl_ms); });
}

Result<bool> Storage::extend_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) {
    return visit([&](auto& s) { return s.extend_lock(lock_name, owner_id, ttl_ms); });
}

// Renewal comes first, so a current holder keeps its lease without competing for the lock again.
// These are two separate backend calls and not one atomic step: another owner may take the lock
// between them, and the answer then rests on acquire_lock alone.
Result<bool> Storage::extend_or_acquire_lock(const std::string& lock_name, const std::string& owner_id,
                                             std::int64_t ttl_ms) {
    auto extended = extend_lock(lock_name, owner_id, ttl_ms);
    // Returns early for an error as well as for a successful renewal. Only a plain false goes on
    // to acquire_lock, so a backend failure is reported and not mistaken for a lock that someone
    // else holds.
    if (!extended || *extended) return extended;
    return acquire_lock(lock_name, owner_id, ttl_ms);
}

Result<bool> Storage::release_lock(const std::string& lock_name, const std::string& owner_id) {
    return visit([&](auto& s) { return s.release_lock(lock_name, owner_id); });
}

Result<std::optional<LockInfo>> Storage::get_lock_info(const std::string& lock_name) {
    return visit([&](auto& s) { return s.get_lock_info(lock_name); });
}

Result<bool> Storage::acquire_rate_limit_token(const std::string& key, double capacity, double refill_per_sec) {
    return visit([&](auto& s) { return s.acquire_rate_limit_token(key, capacity, refill_per_sec); });
}

Result<bool> Storage::return_rate_limit_token(const std::string& key) {
    return visit([&](auto& s) { return s.return_rate_limit_token(key); });
}

Result<std::optional<std::string>> Storage::get_setting(const std::string& key) {
    return visit([&](auto& s) { return s.get_setting(key); });
}

Status Storage::set_setting(const std::string& key, const std::string& value) {
    return visit([&](auto& s) { return s.set_setting(key, value); });
}

// The comparison and the write go to the backend in one call, since a get_setting followed by a
// set_setting would let another writer in between. An absent expected value stays distinct from an
// empty string.
Result<bool> Storage::set_setting_if(const std::string& key, const std::optional<std::string>& expected,
                                     const std::string& value) {
    return visit([&](auto& s) { return s.set_setting_if(key, expected, value); });
}

Result<bool> Storage::delete_setting(const std::string& key) {
    return visit([&](auto& s) { return s.delete_setting(key); });
}

Result<std::unordered_map<std::string, std::string>> Storage::list_settings() {
    return visit([](auto& s) { return s.list_settings(); });
}

Status Storage::pause_queue(const std::string& queue) {
    return visit([&](auto& s) { return s.pause_queue(queue); });
}

Status Storage::resume_queue(const std::string& queue) {
    return visit([&](auto& s) { return s.resume_queue(queue); });
}

Result<std::vector<std::string>> Storage::list_paused_queues() {
    return visit([](auto& s) { return s.list_paused_queues(); });
}

Result<std::optional<CircuitBreakerState>> Storage::get_circuit_breaker(const std::string& task_name) {
    return visit([&](auto& s) { return s.get_circuit_breaker(task_name); });
}

Result<std::vector<CircuitBreakerState>> Storage::list_circuit_breakers() {
    return visit([](auto& s) { return s.list_circuit_breakers(); });
}

Status Storage::save_circuit_breaker(const CircuitBreakerState& state) {
    return visit([&](auto& s) { return s.save_circuit_breaker(state); });
}

Status Storage::update_circuit_breaker(const std::string& task_name, const BreakerChange& change) {
    return visit([&](auto& s) { return s.update_circuit_breaker(task_name, change); });
}

Status Storage::register_worker(const WorkerRegistration& worker) {
    return visit([&](auto& s) { return s.register_worker(worker); });
}

Result<bool> Storage::worker_heartbeat(const std::string& worker_id, const std::optional<std::string>& resource_health) {
    return visit([&](auto& s) { return s.worker_heartbeat(worker_id, resource_health); });
}

Result<std::optional<WorkerRecord>> Storage::register_worker_unless_held(const WorkerRegistration& worker,
                                                                         std::int64_t started_at,
                                                                         std::int64_t stale_before,
                                                                         const std::optional<WorkerIdentity>& replacing) {
    return visit([&](auto& s) { return s.register_worker_unless_held(worker, started_at, stale_before, replacing); });
}

Result<RegistrationStamp> Storage::stamp_worker_registration(const WorkerIdentity& who, std::optional<bool> draining) {
    return visit([&](auto& s) { return s.stamp_worker_registration(who, draining); });
}

Result<bool> Storage::unregister_worker_registration(const WorkerIdentity& who) {
    return visit([&](auto& s) { return s.unregister_worker_registration(who); });
}

Status Storage::set_worker_status(const std::string& worker_id, bool draining) {
    return visit([&](auto& s) { return s.set_worker_status(worker_id, draining); });
}

Status Storage::unregister_worker(const std::string& worker_id) {
    return visit([&](auto& s) { return s.unregister_worker(worker_id); });
}

Result<std::vector<WorkerRecord>> Storage::list_workers() {
    return visit([](auto& s) { return s.list_workers(); });
}

Result<std::vector<std::string>> Storage::reap_dead_workers() {
    return visit([](auto& s) { return s.reap_dead_workers(); });
}

Result<std::vector<std::string>> Storage::live_workers(std::int64_t cutoff) {
    return visit([&](auto& s) { return s.live_workers(cutoff); });
}

// An empty list has four possible causes: the election failed, another worker holds the lock, the
// reap failed, or no worker was reaped. The result alone does not tell them apart; the two
// failures show only in the log. The lock is not released on return, so the same worker can renew
// it on its next call while the lease keeps the others out.
std::vector<std::string> Storage::reap_dead_workers_if_leader(const std::string& worker_id) {
    // The worker id doubles as the lock's owner id. It has to stay the same from call to call for
    // the renewal to match, and differ between workers, or two of them would look like one holder.
    auto held = extend_or_acquire_lock(std::string(kReaperLock), worker_id, kReaperLeaseMs);
    if (!held) {
        LOG_WARN(log::kStorage, "reaper election failed: {}", held.error().message());
        return {};
    }
    if (!*held) return {};
    auto reaped = reap_dead_workers();
    if (!reaped) {
        LOG_WARN(log::kStorage, "dead-worker reap failed: {}", reaped.error().message());
        return {};
    }
    // The list sits inside the Result, so it needs an explicit move; returning the dereferenced
    // value would copy the vector.
    return std::move(*reaped);
}

}  // namespace kestro
