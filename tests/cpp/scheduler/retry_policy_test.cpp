/*
 * Checks how long a failed job waits before its next attempt, and whether it is retried or
 * dead-lettered. retry_delay_ms receives its random number as an argument, so jittered delays can
 * be compared exactly, while next_retry_at takes none and can only be held between clock readings.
 * For the dead-letter choice, needs_retry_budget tells whether the budget has to be asked, and the
 * answer, or NotAsked, then goes into failure_action.
 */
#include "core/scheduler/retry_policy.hpp"

#include <gtest/gtest.h>

#include "core/util/clock.hpp"

namespace kestro::scheduler {
namespace {

struct DelayCase {
    const char* name;
    RetryPolicy policy;
    std::int32_t attempt;
    // Reduced modulo cap + 1, so both 0 and the cap itself can come out: with a cap of 4,000, a
    // draw of 4,000 stays and 4,001 becomes 0.
    std::uint64_t random;
    std::int64_t expected;
};

TEST(RetryPolicy, DelaysFollowTheListThenCappedExponentialFullJitter) {
    // Listed delays are used exactly, without jitter, and attempts count from 0. Past the list the
    // exponent is still the attempt itself, so attempt 2 gives 1,000 * 2^2 = 4,000 and does not
    // restart at the base.
    const RetryPolicy listed{std::vector<std::int64_t>{5'000, 30'000}, 1'000, 300'000};
    const RetryPolicy defaults{};
    // In "base saturates" the product clamps to INT64_MAX, and cap + 1 = 2^63 fits only an
    // unsigned type; UINT64_MAX modulo 2^63 is INT64_MAX again.
    const std::vector<DelayCase> cases{
        {"first listed", listed, 0, 12345, 5'000},
        {"second listed", listed, 1, 12345, 30'000},
        {"past the list: cap base*4", listed, 2, 4'000, 4'000},
        {"past the list: wraps inside [0, cap]", listed, 2, 4'001, 0},
        {"attempt 0 cap 1 s", defaults, 0, 1'000, 1'000},
        {"attempt 8 cap 256 s", defaults, 8, 256'000, 256'000},
        {"attempt 8 below cap", defaults, 8, 256'001, 0},
        {"attempt 9 capped by max", defaults, 9, 300'000, 300'000},
        {"huge attempt uses 2^30", defaults, 1'000'000, 299'999, 299'999},
        {"max 0 retries at once", RetryPolicy{std::nullopt, 1'000, 0}, 3, 777, 0},
        {"negative base retries at once", RetryPolicy{std::nullopt, -5, 300'000}, 3, 777, 0},
        {"empty list falls back", RetryPolicy{std::vector<std::int64_t>{}, 1'000, 300'000}, 0, 999, 999},
        {"base saturates", RetryPolicy{std::nullopt, INT64_MAX, INT64_MAX}, 30, UINT64_MAX, INT64_MAX},
        {"negative attempt uses 2^0", defaults, -3, 1'000, 1'000},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_delay_ms(c.policy, c.attempt, c.random), c.expected) << c.name;
}

TEST(RetryPolicy, NextRetryAtStaysWithinItsBounds) {
    const RetryPolicy policy{std::vector<std::int64_t>{5'000}, 1'000, 300'000};
    const auto before = now_ms();
    EXPECT_GE(policy.next_retry_at(0), before + 5'000);
    EXPECT_LE(policy.next_retry_at(0), now_ms() + 5'000);
    // A single draw inside the range would prove little, so the jittered delay is sampled many
    // times.
    for (int i = 0; i < 200; ++i) {
        const auto start = now_ms();
        const auto at = policy.next_retry_at(2);  // cap min(1000 * 4, 300000)
        EXPECT_GE(at, start);
        EXPECT_LE(at, now_ms() + 4'000);
    }
}

TEST(RetryPolicy, TaskWithoutConfigUsesTheDefaults) {
    const auto policy = RetryPolicy::of(nullptr);
    EXPECT_FALSE(policy.delays);
    EXPECT_EQ(policy.base_ms, 1'000);
    EXPECT_EQ(policy.max_ms, 300'000);
    TaskConfig config;
    // These values differ from the defaults and from one another, so a field that is mixed up or
    // not copied shows.
    config.retry_delays_ms = std::vector<std::int64_t>{1, 2};
    config.retry_base_delay_ms = 7;
    config.max_retry_delay_ms = 9;
    const auto own = RetryPolicy::of(&config);
    EXPECT_EQ(own.delays, config.retry_delays_ms);
    EXPECT_EQ(own.base_ms, 7);
    EXPECT_EQ(own.max_ms, 9);
}

TEST(RetryBudget, KeyNamesNamespaceAndTask) {
    // Without a namespace its segment stays empty but both separators remain, which gives four
    // colons in a row.
    EXPECT_EQ(retry_budget_key(std::nullopt, "send_mail"), "retry::::send_mail");
    EXPECT_EQ(retry_budget_key(std::string("acme"), "send_mail"), "retry::acme::send_mail");
}

TEST(RetryBudget, ExhaustedBudgetDeadLettersAFailureThatCouldRetry) {
    TaskConfig with_budget;
    with_budget.retry_budget = Rate{10, 1};
    TaskConfig without_budget;

    EXPECT_TRUE(needs_retry_budget(true, 2, 3, &with_budget));
    EXPECT_FALSE(needs_retry_budget(true, 3, 3, &with_budget));   // no retries left: never asked
    EXPECT_FALSE(needs_retry_budget(false, 0, 3, &with_budget));  // not retryable
    EXPECT_FALSE(needs_retry_budget(true, 0, 3, &without_budget));
    EXPECT_FALSE(needs_retry_budget(true, 0, 3, nullptr));

    struct Case {
        bool should_retry;
        std::int32_t retry_count, max_retries;
        BudgetAnswer budget;
        FailureAction expected;
    };
    // The retry count must be strictly below the maximum, so 3 of 3 and -1 of -1 both dead-letter.
    // A budget check that fails still lets the job retry; only an outright refusal ends it, with
    // an action of its own.
    const std::vector<Case> cases{
        {true, 2, 3, BudgetAnswer::NotAsked, FailureAction::Retry},
        {true, 3, 3, BudgetAnswer::NotAsked, FailureAction::DeadLetter},
        {false, 0, 3, BudgetAnswer::NotAsked, FailureAction::DeadLetter},
        {true, 0, 3, BudgetAnswer::Granted, FailureAction::Retry},
        {true, 0, 3, BudgetAnswer::Refused, FailureAction::DeadLetterBudgetExhausted},
        {true, 0, 3, BudgetAnswer::CheckFailed, FailureAction::Retry},
        {true, -1, -1, BudgetAnswer::NotAsked, FailureAction::DeadLetter},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_action(c.should_retry, c.retry_count, c.max_retries, c.budget), c.expected)
            << c.retry_count << "/" << c.max_retries << " budget " << static_cast<int>(c.budget);
}

}  // namespace
}  // namespace kestro::scheduler
