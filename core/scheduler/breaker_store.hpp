#pragma once
// The circuit-breaker operations over the stored record: each transition is applied to the record in
// one store transaction and saved when it changed it. Every worker of a store sees the same breaker.
#include <optional>
#include <string>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/queue_error.hpp"
#include "core/scheduler/config.hpp"

namespace kestro {
class Storage;
}

namespace kestro::circuit_breaker {

// Creates a closed record when the task has none; an existing record (and its settings) stays as stored.
Status register_task(Storage& storage, const std::string& task_name, const scheduler::BreakerSettings& settings);
Result<bool> allow(Storage& storage, const std::string& task_name);
Status record_failure(Storage& storage, const std::string& task_name);
Status record_success(Storage& storage, const std::string& task_name);
// record_success that also tells whether the task has a breaker record at all, so a caller ending many
// jobs of one task at once reads the store once for a task without one.
Result<bool> record_success_if_kept(Storage& storage, const std::string& task_name);
// Whether a success would change `read`, the task's record as just read (nothing when it has none). One
// that would not (no record, or a closed one with no failure counted) needs no further read or write.
bool success_changes(const std::optional<CircuitBreakerState>& read);

}  // namespace kestro::circuit_breaker
