#pragma once
// What run_worker hands the scheduler, built from its arguments and the task configurations: each
// task's settings, the per-queue settings of the queue_configs JSON text, and the registry fingerprint.
// Errors are the texts of the ValueError that Python raises.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scheduler/config.hpp"
#include "core/util/json_fields.hpp"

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

// (target, interval) when both members are integers greater than 0.
std::optional<scheduler::CodelSettings> codel_settings(const json::Ordered& queue_settings);

struct QueueSettingsEntry {
    std::string queue;
    scheduler::QueueConfig config;
    std::optional<scheduler::CodelSettings> codel;
    bool lifo = false;
};

// One entry per member, in document order; nothing when the text is not a JSON object of objects.
// Members that do not fit are ignored one by one, never an error.
std::optional<std::vector<QueueSettingsEntry>> parse_queue_configs(std::string_view text);

// FNV-1a 64 over the sorted, distinct keys, each preceded by its byte length (8 bytes, big-endian);
// 16 lower-case hex digits. No keys, no fingerprint.
std::optional<std::string> registry_fingerprint(std::vector<std::string> keys);

// A text in double quotes with its quotes, backslashes and control characters escaped, as error
// messages show user input.
std::string quoted_text(std::string_view text);

}  // namespace kestro::worker
