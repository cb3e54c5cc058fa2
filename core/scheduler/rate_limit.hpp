#pragma once
// The admission verdict for a claimed job, and the texts and delays around it.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::scheduler {

struct RateLimitDecision {
    struct Allowed {
        bool operator==(const Allowed&) const = default;
    };
    struct Reschedule {
        std::int64_t retry_after_ms = 0;
        bool operator==(const Reschedule&) const = default;
    };
    struct Shed {
        std::string message;
        bool operator==(const Shed&) const = default;
    };

    using Kind = std::variant<Allowed, Reschedule, Shed>;
    Kind kind;

    bool operator==(const RateLimitDecision&) const = default;
};

// Deferral of a refused bucket and of an open breaker.
inline constexpr std::int64_t kBucketDeferMs = 1'000;
inline constexpr std::int64_t kBreakerDeferMs = 5'000;

// Dead-letter marker of a rate-limit shed.
inline constexpr std::string_view kRateLimitShedMarker = R"({"shed":"rate_limit"})";

std::string queue_bucket_key(std::string_view queue);
std::string queue_subject(std::string_view queue);  // "queue '{}'"
std::string task_subject(std::string_view task);    // "task '{}'"

// Shed with the over-limit message when the task's on_excess is drop, else a 1000 ms deferral.
RateLimitDecision shed_message(bool drop, std::string_view subject);

// A deferral of d ms plus its jitter: d + (random mod (d/2 + 1)) when d ≥ 2, else d; saturating.
std::int64_t deferral_with_jitter(std::int64_t delay_ms, std::uint64_t random);

}  // namespace kestro::scheduler
