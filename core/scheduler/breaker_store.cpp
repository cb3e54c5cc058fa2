#include "core/scheduler/breaker_store.hpp"

#include "core/scheduler/circuit_breaker.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"

namespace kestro::circuit_breaker {

namespace {

// Loads the record, applies `change` (which says whether it changed) and saves a changed record.
template <class Change>
Status update(Storage& storage, const std::string& task_name, Change change) {
    auto record = storage.get_circuit_breaker(task_name);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return {};
    if (!change(**record, now_ms())) return {};
    return storage.save_circuit_breaker(**record);
}

}  // namespace

Status register_task(Storage& storage, const std::string& task_name, const scheduler::BreakerSettings& settings) {
    auto record = storage.get_circuit_breaker(task_name);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) return {};
    return storage.save_circuit_breaker(new_record(task_name, settings));
}

Result<bool> allow(Storage& storage, const std::string& task_name) {
    auto record = storage.get_circuit_breaker(task_name);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return true;
    const auto verdict = decide_allow(**record, now_ms());
    if (verdict.changed) KESTRO_TRY(storage.save_circuit_breaker(**record));
    return verdict.allowed;
}

Status record_failure(Storage& storage, const std::string& task_name) {
    return update(storage, task_name, [](CircuitBreakerState& r, std::int64_t now) { return apply_failure(r, now); });
}

Status record_success(Storage& storage, const std::string& task_name) {
    return update(storage, task_name, [](CircuitBreakerState& r, std::int64_t now) { return apply_success(r, now); });
}

}  // namespace kestro::circuit_breaker
