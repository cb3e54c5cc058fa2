/*
 * Computes when a failed job runs again and what becomes of it. RetryPolicy::of gathers a task's
 * timing, and next_retry_at feeds the clock and a random number to retry_delay_ms, which is
 * deterministic for given arguments. needs_retry_budget tells the caller whether to obtain the
 * BudgetAnswer that failure_action then weighs.
 */
#include "core/scheduler/retry_policy.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/util/clock.hpp"
#include "core/util/random.hpp"

namespace kestro::scheduler {

RetryPolicy RetryPolicy::of(const TaskConfig* config) {
    if (!config) return {};
    return {config->retry_delays_ms, config->retry_base_delay_ms, config->max_retry_delay_ms};
}

std::int64_t RetryPolicy::next_retry_at(std::int32_t attempt) const {
    return saturating_add(now_ms(), retry_delay_ms(*this, attempt, random_u64()));
}

std::int64_t retry_delay_ms(const RetryPolicy& policy, std::int32_t attempt, std::uint64_t random) {
    if (policy.delays && attempt >= 0 && static_cast<std::size_t>(attempt) < policy.delays->size())
        return (*policy.delays)[static_cast<std::size_t>(attempt)];
    const int e = std::clamp<std::int32_t>(attempt, 0, 30);
    const std::int64_t ceiling = saturating_mul(policy.base_ms, std::int64_t{1} << e);
    // With base 1,000 and max 300,000, attempt 3 gives 8,000, while attempt 9 gives 512,000 and is
    // capped at 300,000.
    const std::int64_t cap = std::min(ceiling, policy.max_ms);
    if (cap <= 0) return 0;
    // The + 1 makes the cap itself reachable; done unsigned, it cannot overflow even at the
    // largest cap.
    return static_cast<std::int64_t>(random % (static_cast<std::uint64_t>(cap) + 1));
}

std::string retry_budget_key(const std::optional<std::string>& namespace_, std::string_view task_name) {
    return fmt::format("retry::{}::{}", namespace_ ? std::string_view(*namespace_) : std::string_view(), task_name);
}

bool needs_retry_budget(bool should_retry, std::int32_t retry_count, std::int32_t max_retries,
                        const TaskConfig* config) {
    return should_retry && retry_count < max_retries && config && config->retry_budget;
}

FailureAction failure_action(bool should_retry, std::int32_t retry_count, std::int32_t max_retries,
                             BudgetAnswer budget) {
    if (!should_retry || retry_count >= max_retries) return FailureAction::DeadLetter;
    // Only Refused stops a retry here; Granted, NotAsked and CheckFailed all fall through.
    if (budget == BudgetAnswer::Refused) return FailureAction::DeadLetterBudgetExhausted;
    return FailureAction::Retry;
}

}  // namespace kestro::scheduler
