#pragma once
// The stored state of one task's circuit breaker. The stores keep it whole and interpret none of it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"
#include "core/util/json_fields.hpp"

namespace kestro {

struct CircuitBreakerState {
    // `state` values; stored and written as the number.
    static constexpr std::int32_t kClosed = 0;
    static constexpr std::int32_t kOpen = 1;
    static constexpr std::int32_t kHalfOpen = 2;

    std::string task_name;
    std::int32_t state = kClosed;
    std::int32_t failure_count = 0;
    std::optional<std::int64_t> last_failure_at;
    std::optional<std::int64_t> opened_at;
    std::optional<std::int64_t> half_open_at;
    std::int32_t threshold = 0;
    std::int64_t window_ms = 0;
    std::int64_t cooldown_ms = 0;
    std::int32_t half_open_max_probes = 5;
    double half_open_success_rate = 0.8;  // written with a fractional part; non-finite as null
    std::int32_t half_open_probe_count = 0;
    std::int32_t half_open_success_count = 0;
    std::int32_t half_open_failure_count = 0;

    bool operator==(const CircuitBreakerState&) const = default;

    Result<std::string> to_json() const;
    Result<void> to_json(std::string& out) const;
    static Result<CircuitBreakerState> from_json(std::string_view text);
    // 0..13 for the keys of the JSON form, 14 for a key the reader skips.
    static std::size_t field_index(std::string_view name);

    std::array<json::Field, 14> json_fields();
};

// "closed", "open" or "half_open", as the queue shows a breaker to Python; "unknown" for other codes.
std::string_view circuit_state_name(std::int32_t state);

}  // namespace kestro
