/*
 * Pins the rate limiter's helpers to exact values: the bucket key, the choice between shedding and
 * rescheduling, and a jitter whose random number is passed in, so each result is repeatable.
 */
#include "core/scheduler/rate_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestro::scheduler {
namespace {

TEST(RateLimit, KeysSubjectsAndTheShedMessage) {
    EXPECT_EQ(queue_bucket_key("emails"), "queue:emails");
    EXPECT_EQ(shed_message(true, queue_subject("emails")),
              (RateLimitDecision{RateLimitDecision::Shed{
                  "rate_limit: queue 'emails' is over its dispatch rate limit, and its on_excess is drop"}}));
    EXPECT_EQ(shed_message(true, task_subject("send_mail")),
              (RateLimitDecision{RateLimitDecision::Shed{
                  "rate_limit: task 'send_mail' is over its dispatch rate limit, and its on_excess is drop"}}));
    // With the flag false the job is put off by 1'000 instead of shed, and the subject leaves no
    // trace in the decision.
    EXPECT_EQ(shed_message(false, task_subject("send_mail")),
              (RateLimitDecision{RateLimitDecision::Reschedule{1'000}}));
}

TEST(RateLimit, DeferralJitterStaysWithinHalfTheDelay) {
    struct Case {
        std::int64_t delay;
        std::uint64_t random;
        std::int64_t expected;
    };
    // Expected is delay + random % (delay / 2 + 1): for 1'000, 500 adds 500 but 501 wraps to 0.
    // The + 1 keeps the modulus nonzero for delays 0 and 1.
    const std::vector<Case> cases{
        {1'000, 0, 1'000},      {1'000, 500, 1'500},          {1'000, 501, 1'000},  // mod 501
        {5'000, 2'500, 7'500},  {1, UINT64_MAX, 1},            {0, 99, 0},
        {2, 1, 3},              {INT64_MAX, UINT64_MAX, INT64_MAX},                  // saturates
    };
    for (const auto& c : cases) EXPECT_EQ(deferral_with_jitter(c.delay, c.random), c.expected) << c.delay;
}

}  // namespace
}  // namespace kestro::scheduler
