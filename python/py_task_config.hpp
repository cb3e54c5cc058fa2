#pragma once
// Per-task options as Python builds them; `run_worker` turns each into the scheduler's TaskConfig.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/class_setup.hpp"

namespace kestro::py {

struct PyTaskConfig {
    std::string name;
    std::int32_t max_retries = 3;
    double retry_backoff = 1.0;  // seconds
    std::int64_t timeout = 300;  // seconds
    std::int32_t priority = 0;
    std::optional<std::string> rate_limit;
    std::string queue = "default";
    std::optional<std::int32_t> circuit_breaker_threshold;
    std::optional<std::int64_t> circuit_breaker_window;    // seconds
    std::optional<std::int64_t> circuit_breaker_cooldown;  // seconds
    std::optional<std::vector<double>> retry_delays;       // seconds per attempt
    std::optional<std::int64_t> max_retry_delay;           // seconds
    std::optional<std::int32_t> max_concurrent;
    std::optional<std::int32_t> circuit_breaker_half_open_probes;
    std::optional<double> circuit_breaker_half_open_success_rate;
    std::optional<std::int32_t> max_in_flight_per_task;
    std::optional<std::string> retry_budget;
    std::optional<std::string> on_excess;

    BorrowFlag borrow;
};

}  // namespace kestro::py
