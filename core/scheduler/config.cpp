/*
 * Turns user-given numbers into scheduler settings and sizes. The conversions share no state, and
 * each bounds its input before the arithmetic or cast that could overflow, so extreme values end
 * at a limit instead of wrapping.
 */
#include "core/scheduler/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/clock.hpp"

namespace kestro::scheduler {

std::int64_t delay_ms_from_seconds(double seconds) {
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) return 0;
    // The cap times 1000 comes to 2^63 as a double, so a capped input takes the saturating return
    // below; casting that value would be undefined.
    const double ms = std::min(seconds, 9'223'372'036'854'776.0) * 1000.0;
    if (ms >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

std::int64_t ms_from_seconds(std::int64_t seconds) { return saturating_mul(seconds, 1000); }

std::optional<BreakerSettings> breaker_settings(std::optional<std::int32_t> threshold,
                                                std::optional<std::int64_t> window_seconds,
                                                std::optional<std::int64_t> cooldown_seconds,
                                                std::optional<std::int32_t> half_open_probes,
                                                std::optional<double> half_open_success_rate) {
    if (!threshold) return std::nullopt;
    // Starts from the struct's own defaults, so an absent option keeps its default and a given one
    // is copied without a range check.
    BreakerSettings s;
    s.threshold = *threshold;
    if (window_seconds) s.window_ms = ms_from_seconds(*window_seconds);
    if (cooldown_seconds) s.cooldown_ms = ms_from_seconds(*cooldown_seconds);
    if (half_open_probes) s.half_open_max_probes = *half_open_probes;
    if (half_open_success_rate) s.half_open_success_rate = *half_open_success_rate;
    return s;
}

std::chrono::milliseconds poll_interval_from_ms(std::uint64_t ms) {
    // Clamped while still unsigned, so the cast cannot turn a huge value negative.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxPollIntervalMs)));
}

std::chrono::milliseconds next_idle_interval(std::chrono::milliseconds current) {
    // Comparing with half the maximum avoids doubling a huge value: 60 ms gives 120, 100 ms or
    // more gives 200. Zero and negative values give zero, so growth needs a positive start.
    if (current >= kMaxIdleInterval / 2) return kMaxIdleInterval;
    return std::max(current, std::chrono::milliseconds::zero()) * 2;
}

std::uint64_t worker_channel_capacity(std::uint64_t workers) {
    if (workers > std::numeric_limits<std::uint64_t>::max() / 2) return std::numeric_limits<std::uint64_t>::max();
    return std::max<std::uint64_t>(workers * 2, 1);
}

std::uint64_t max_in_flight(std::uint64_t workers, std::int32_t async_concurrency, bool prefork) {
    if (prefork) return workers;
    // Raised to 1 before the cast, as a negative count would become a huge unsigned one; 4 workers
    // with concurrency 0 give 5.
    const auto extra = static_cast<std::uint64_t>(std::max(async_concurrency, 1));
    return workers > std::numeric_limits<std::uint64_t>::max() - extra ? std::numeric_limits<std::uint64_t>::max()
                                                                        : workers + extra;
}

}  // namespace kestro::scheduler
