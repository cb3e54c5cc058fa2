#pragma once
// When a failed job runs again, and whether it may: per-task retry timing and the retry budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/config.hpp"

namespace kestro::scheduler {

struct RetryPolicy {
    std::optional<std::vector<std::int64_t>> delays;  // per attempt, ms; attempt 0 is the first failure
    std::int64_t base_ms = 1'000;
    std::int64_t max_ms = 300'000;

    // The task's policy, or the defaults for a task without a TaskConfig.
    static RetryPolicy of(const TaskConfig* config);

    // Unix ms of the next attempt after `attempt` failed: now plus retry_delay_ms with fresh jitter.
    std::int64_t next_retry_at(std::int32_t attempt) const;
};

// The listed delay when the attempt has one; otherwise full jitter over [0, min(base × 2^min(attempt, 30),
// max)], that is `random` mod (cap + 1), and 0 when the cap is not positive.
std::int64_t retry_delay_ms(const RetryPolicy& policy, std::int32_t attempt, std::uint64_t random);

// Bucket key of a task's retry budget; without a namespace the first part is empty ("retry::::task").
std::string retry_budget_key(const std::optional<std::string>& namespace_, std::string_view task_name);

inline constexpr std::string_view kRetryBudgetExhaustedMarker = "retry_budget_exhausted";

// The retry-budget answer for one failure, when the handler had to ask.
enum class BudgetAnswer : std::uint8_t {
    NotAsked,  // no budget configured, or the failure is not retried anyway
    Granted,
    Refused,
    CheckFailed,  // a failing budget check never blocks a retry
};

enum class FailureAction : std::uint8_t { Retry, DeadLetter, DeadLetterBudgetExhausted };

// Whether the budget must be consulted for this failure: retryable, retries left and a budget set.
bool needs_retry_budget(bool should_retry, std::int32_t retry_count, std::int32_t max_retries,
                        const TaskConfig* config);

FailureAction failure_action(bool should_retry, std::int32_t retry_count, std::int32_t max_retries,
                             BudgetAnswer budget);

}  // namespace kestro::scheduler
