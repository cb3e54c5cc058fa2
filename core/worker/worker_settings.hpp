#pragma once
// A task's settings as run_worker hands them to the scheduler, built from its PyTaskConfig. Errors are
// the texts of the ValueError that Python raises, showing the offending text quoted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/config.hpp"

namespace kestro::worker {

// A task configuration's attributes, as Python holds them.
struct TaskOptions {
    std::string name;
    std::uint32_t max_retries = 3;
    double retry_backoff = 1.0;  // seconds
    std::optional<std::string> rate_limit;
    std::optional<std::int32_t> circuit_breaker_threshold;
    std::optional<std::int64_t> circuit_breaker_window;    // seconds
    std::optional<std::int64_t> circuit_breaker_cooldown;  // seconds
    std::optional<std::vector<double>> retry_delays;       // seconds
    std::optional<std::int64_t> max_retry_delay;           // whole seconds
    std::optional<std::int32_t> max_concurrent;
    std::optional<std::int32_t> circuit_breaker_half_open_probes;
    std::optional<double> circuit_breaker_half_open_success_rate;
    std::optional<std::int64_t> max_in_flight_per_task;
    std::optional<std::string> retry_budget;
    std::optional<std::string> on_excess;
};

// Absent stays absent; a text parse_rate refuses is
// `invalid {option} "{text}" for task {task}: expected a rate like "100/m"`.
std::expected<std::optional<scheduler::Rate>, std::string> parse_rate_option(const std::optional<std::string>& text,
                                                                              std::string_view option,
                                                                              std::string_view task);

// Absent or "defer" gives Defer, "drop" gives Drop (exact case); anything else is an error.
std::expected<scheduler::OnExcess, std::string> parse_on_excess(const std::optional<std::string>& text,
                                                                std::string_view task);

// rate_limit is checked before retry_budget, on_excess after both.
std::expected<scheduler::TaskConfig, std::string> task_config_from(const TaskOptions& options);


}  // namespace kestro::worker
