/*
 * Stateless helpers that build bucket keys, log subjects, rate-limit verdicts and jittered delays;
 * the caller supplies the random number, so equal inputs give equal results.
 */
#include "core/scheduler/rate_limit.hpp"

#include <fmt/format.h>

#include "core/util/clock.hpp"

namespace kestro::scheduler {

std::string queue_bucket_key(std::string_view queue) { return fmt::format("queue:{}", queue); }

std::string queue_subject(std::string_view queue) { return fmt::format("queue '{}'", queue); }

std::string task_subject(std::string_view task) { return fmt::format("task '{}'", task); }

RateLimitDecision shed_message(bool drop, std::string_view subject) {
    if (!drop) return {RateLimitDecision::Reschedule{kBucketDeferMs}};
    return {RateLimitDecision::Shed{
        fmt::format("{} {} is over its dispatch rate limit, and its on_excess is drop", "rate_limit:", subject)}};
}

std::int64_t deferral_with_jitter(std::int64_t delay_ms, std::uint64_t random) {
    // Also guards the modulo below: a delay of -2 would wrap the span to 0.
    if (delay_ms < 2) return delay_ms;
    // The added 1 makes the full half reachable: 1000 gives span 501, so 1000 to 1500 ms.
    const auto span = static_cast<std::uint64_t>(delay_ms / 2) + 1;
    return saturating_add(delay_ms, static_cast<std::int64_t>(random % span));
}

}  // namespace kestro::scheduler
