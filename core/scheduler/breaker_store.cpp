#include "core/scheduler/breaker_store.hpp"

#include "core/scheduler/circuit_breaker.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"

namespace kestro::circuit_breaker {

namespace {

// Most calls change nothing (a closed breaker allowing, a success with no failure counted): `change`
// first runs on a copy of the stored record, and such calls end with that plain read. A change is
// applied again to the record as the store holds it, inside the store's transaction, so updates from
// other threads and workers are never lost.
Status update(Storage& storage, const std::string& task_name, const BreakerChange& change) {
    auto record = storage.get_circuit_breaker(task_name);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!change(*record)) return {};
    return storage.update_circuit_breaker(task_name, change);
}

}  // namespace

Status register_task(Storage& storage, const std::string& task_name, const scheduler::BreakerSettings& settings) {
    return update(storage, task_name, [&](std::optional<CircuitBreakerState>& r) {
        if (r) return false;
        r = new_record(task_name, settings);
        return true;
    });
}

Result<bool> allow(Storage& storage, const std::string& task_name) {
    const std::int64_t now = now_ms();
    bool allowed = true;
    KESTRO_TRY(update(storage, task_name, [&](std::optional<CircuitBreakerState>& r) {
        if (!r) {
            allowed = true;
            return false;
        }
        const auto verdict = decide_allow(*r, now);
        allowed = verdict.allowed;
        return verdict.changed;
    }));
    return allowed;
}

Status record_failure(Storage& storage, const std::string& task_name) {
    const std::int64_t now = now_ms();
    return update(storage, task_name,
                  [&](std::optional<CircuitBreakerState>& r) { return r && apply_failure(*r, now); });
}

Status record_success(Storage& storage, const std::string& task_name) {
    KESTRO_TRY(record_success_if_kept(storage, task_name));
    return {};
}

Result<bool> record_success_if_kept(Storage& storage, const std::string& task_name) {
    const std::int64_t now = now_ms();
    bool kept = false;
    KESTRO_TRY(update(storage, task_name, [&](std::optional<CircuitBreakerState>& r) {
        kept = r.has_value();
        return r && apply_success(*r, now);
    }));
    return kept;
}

bool success_changes(const std::optional<CircuitBreakerState>& read) {
    if (!read) return false;
    CircuitBreakerState copy = *read;
    return apply_success(copy, now_ms());
}

}  // namespace kestro::circuit_breaker
