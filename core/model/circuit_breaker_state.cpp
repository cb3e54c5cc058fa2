/*
 * Ties the breaker record to its JSON form through one table that pairs each key with a required
 * flag and the address of a member. Reading, writing and key lookup are handed to shared record
 * templates, so the table is what sets this record apart. The state travels as a plain number, and
 * a separate function turns it into a word.
 */
#include "core/model/circuit_breaker_state.hpp"

#include "core/model/record_json.hpp"

namespace kestro {

// The entries point into this object, so the array must not outlive it. The half-open settings may
// be missing without being optional members: a document lacking them keeps 5 probes and a rate of
// 0.8.
std::array<json::Field, 14> CircuitBreakerState::json_fields() {
    return {{
        {"task_name", true, &task_name},
        {"state", true, &state},
        {"failure_count", true, &failure_count},
        {"last_failure_at", false, &last_failure_at},
        {"opened_at", false, &opened_at},
        {"half_open_at", false, &half_open_at},
        {"threshold", true, &threshold},
        {"window_ms", true, &window_ms},
        {"cooldown_ms", true, &cooldown_ms},
        {"half_open_max_probes", false, &half_open_max_probes},
        {"half_open_success_rate", false, &half_open_success_rate},
        {"half_open_probe_count", false, &half_open_probe_count},
        {"half_open_success_count", false, &half_open_success_count},
        {"half_open_failure_count", false, &half_open_failure_count},
    }};
}

Result<std::string> CircuitBreakerState::to_json() const { return record_to_json(*this); }
Result<void> CircuitBreakerState::to_json(std::string& out) const { return record_to_json(*this, out); }

Result<CircuitBreakerState> CircuitBreakerState::from_json(std::string_view text) {
    return record_from_json<CircuitBreakerState>(text, {.expecting = "struct CircuitBreakerState"});
}

std::size_t CircuitBreakerState::field_index(std::string_view name) {
    return record_field_index<CircuitBreakerState>(name);
}

// The parameter is a raw integer, so codes outside 0..2 can arrive; 3 gives "unknown".
std::string_view circuit_state_name(std::int32_t state) {
    switch (state) {
    case CircuitBreakerState::kClosed: return "closed";
    case CircuitBreakerState::kOpen: return "open";
    case CircuitBreakerState::kHalfOpen: return "half_open";
    default: return "unknown";
    }
}

}  // namespace kestro
