#pragma once
// The per-task circuit breaker as transitions over its stored record. Callers load the record, apply
// one transition with the current time and save the record when the transition says so.
//
// closed → open: a failure brings the windowed count to the threshold.
// open → half-open: the first allow at least cooldown_ms after opened_at (that job takes no probe slot).
// half-open → closed: the last probe reports a success and the success share reaches the rate.
// half-open → open: a failure makes the rate unreachable, the last probe reports below the rate, or a
//   full set of probes is still undecided cooldown_ms after half_open_at.
// open → closed: any success (a job dispatched before the breaker opened).
#include <cstdint>
#include <string>

#include "core/model/circuit_breaker_state.hpp"
#include "core/scheduler/config.hpp"

namespace kestro::circuit_breaker {

// A closed record with the settings; the settings of an existing record are never changed.
CircuitBreakerState new_record(std::string task_name, const scheduler::BreakerSettings& settings);

struct AllowVerdict {
    bool allowed = false;
    bool changed = false;  // the record must be saved
};

AllowVerdict decide_allow(CircuitBreakerState& record, std::int64_t now);

// Both return whether the record changed and must be saved.
bool apply_failure(CircuitBreakerState& record, std::int64_t now);
bool apply_success(CircuitBreakerState& record, std::int64_t now);

}  // namespace kestro::circuit_breaker
