#pragma once
// The scheduler's settings: the worker-wide SchedulerConfig and the per-task and per-queue admission
// records, with the conversions that turn user-given numbers into them without overflowing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/scheduler/retention.hpp"

namespace kestro::scheduler {

// Fixed for the life of a worker.
struct SchedulerConfig {
    std::optional<std::int64_t> result_ttl_ms;
    std::uint64_t max_in_flight = 0;
    std::optional<std::int64_t> dlq_auto_retry_delay_ms;
    std::optional<RetentionConfig> retention;
    std::chrono::milliseconds poll_interval{50};
    std::uint64_t batch_size = 1;
    std::uint32_t reap_interval_ticks = 100;
    std::uint32_t periodic_interval_ticks = 60;
    std::uint32_t cleanup_interval_ticks = 1200;
    std::uint32_t dlq_auto_retry_max = 1;
    std::uint32_t dlq_auto_retry_interval_ticks = 60;
};

// A token bucket's shape, as parse_rate gives it for a text such as "100/m".
struct Rate {
    double capacity = 0;
    double refill_per_sec = 0;

    bool operator==(const Rate&) const = default;
};

enum class OnExcess : std::uint8_t { Defer, Drop };

struct BreakerSettings {
    std::int64_t window_ms = 60'000;
    std::int64_t cooldown_ms = 300'000;
    double half_open_success_rate = 0.8;
    std::int32_t threshold = 0;
    std::int32_t half_open_max_probes = 5;

    bool operator==(const BreakerSettings&) const = default;
};

// One task's settings, built from its PyTaskConfig when the worker starts.
struct TaskConfig {
    std::optional<Rate> rate_limit;
    std::optional<BreakerSettings> breaker;
    std::optional<Rate> retry_budget;
    std::optional<std::uint64_t> max_in_flight_per_task;
    std::optional<std::vector<std::int64_t>> retry_delays_ms;
    std::int64_t retry_base_delay_ms = 1'000;
    std::int64_t max_retry_delay_ms = 300'000;
    std::int32_t max_retries = 3;
    std::optional<std::int32_t> max_concurrent;
    OnExcess on_excess = OnExcess::Defer;
};

struct QueueConfig {
    std::optional<Rate> rate_limit;
    std::optional<std::int32_t> max_concurrent;
};

// Both greater than 0; a queue without them is never shed.
struct CodelSettings {
    std::int64_t target_ms = 0;
    std::int64_t interval_ms = 0;
};

// The idle poll interval never grows beyond this.
inline constexpr std::chrono::milliseconds kMaxIdleInterval{200};
// The largest poll interval kept as given; anything above is clamped so that no deadline computed from
// it can overflow the clock's nanosecond count.
inline constexpr std::uint64_t kMaxPollIntervalMs = std::chrono::nanoseconds::max().count() / 1'000'000 / 2;

// Seconds given as a float to milliseconds: NaN, infinite and negative values give 0, the rest is
// truncated toward zero and saturates at the int64 maximum.
std::int64_t delay_ms_from_seconds(double seconds);

// Whole seconds to milliseconds, saturating at the int64 limits.
std::int64_t ms_from_seconds(std::int64_t seconds);

// A task's breaker settings; none unless a threshold is given. Window 60 s, cooldown 300 s, 5 probes
// and a success rate of 0.8 when not given.
std::optional<BreakerSettings> breaker_settings(std::optional<std::int32_t> threshold,
                                                std::optional<std::int64_t> window_seconds,
                                                std::optional<std::int64_t> cooldown_seconds,
                                                std::optional<std::int32_t> half_open_probes,
                                                std::optional<double> half_open_success_rate);

std::chrono::milliseconds poll_interval_from_ms(std::uint64_t ms);

// Twice the current idle interval, at most kMaxIdleInterval.
std::chrono::milliseconds next_idle_interval(std::chrono::milliseconds current);

// Capacity of the worker and results channels: 2 × workers, at least 1.
std::uint64_t worker_channel_capacity(std::uint64_t workers);

// The in-flight cap: workers for the prefork pool, workers + max(async_concurrency, 1) otherwise.
std::uint64_t max_in_flight(std::uint64_t workers, std::int32_t async_concurrency, bool prefork);

}  // namespace kestro::scheduler
