#pragma once
// What run_worker turns into scheduler records: a task's options (the attributes of its PyTaskConfig)
// into a TaskConfig, and the queue_configs JSON text into per-queue limits, CoDel settings and LIFO marks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/scheduler/config.hpp"
#include "core/storage/storage.hpp"

namespace kestro::scheduler {

// The attributes of one PyTaskConfig that the scheduler reads.
struct TaskOptions {
    std::string name;
    std::int32_t max_retries = 3;
    double retry_backoff = 1.0;  // seconds
    std::optional<std::string> rate_limit;
    std::optional<std::int32_t> circuit_breaker_threshold;
    std::optional<std::int64_t> circuit_breaker_window;    // seconds
    std::optional<std::int64_t> circuit_breaker_cooldown;  // seconds
    std::optional<std::vector<double>> retry_delays;        // seconds
    std::optional<std::int64_t> max_retry_delay;            // seconds
    std::optional<std::int32_t> max_concurrent;
    std::optional<std::int32_t> circuit_breaker_half_open_probes;
    std::optional<double> circuit_breaker_half_open_success_rate;
    std::optional<std::int32_t> max_in_flight_per_task;
    std::optional<std::string> retry_budget;
    std::optional<std::string> on_excess;
};

// Fails (QueueError::Other, the text alone) on a rate text that does not parse or an on_excess other
// than "defer" or "drop".
Result<TaskConfig> task_config(const TaskOptions& options);

// The per-queue records of a queue_configs text.
struct QueueSettings {
    std::unordered_map<std::string, QueueConfig> queue_configs;
    std::unordered_map<std::string, CodelSettings> codel_settings;
    LifoMap lifo_queues;
};

// A text that is not one JSON object is ignored as a whole; unusable entries are ignored one by one.
QueueSettings parse_queue_configs(std::string_view text);

}  // namespace kestro::scheduler
