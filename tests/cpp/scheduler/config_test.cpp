/*
 * Checks how configured numbers become the scheduler's own: milliseconds, breaker settings, poll
 * intervals, and limits for the channel and the jobs in flight. Each call stands alone, except for
 * the idle intervals, where a result is fed into the next call. Many cases sit at the extremes,
 * where a value must be clamped or saturate instead of overflowing.
 */
#include "core/scheduler/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kestro::scheduler {
namespace {

using std::chrono::milliseconds;

TEST(SchedulerConfig, SecondsBecomeMillisecondsWithoutOverflow) {
    struct Case {
        double seconds;
        std::int64_t ms;
    };
    // Infinity and NaN give no delay at all, while a finite number too large for the result, such
    // as 1e300, gives the longest one.
    const std::vector<Case> cases{
        {1.0, 1'000},
        {1.5, 1'500},
        {0.0015, 1},  // truncated toward zero
        {-2.0, 0},
        {-0.0, 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nan(""), 0},
        {9'223'372'036'854.5, 9'223'372'036'854'500},
        {9'223'372'036'854'775.0, INT64_MAX},  // rounds up to the cap, whose product saturates
        {1e300, INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(delay_ms_from_seconds(c.seconds), c.ms) << c.seconds;

    EXPECT_EQ(ms_from_seconds(60), 60'000);
    EXPECT_EQ(ms_from_seconds(INT64_MAX / 10), INT64_MAX);
    // Unlike the delay conversion above, which turns negative seconds into 0, this one keeps the
    // sign and saturates at the lower end too.
    EXPECT_EQ(ms_from_seconds(INT64_MIN / 10), INT64_MIN);
}

TEST(SchedulerConfig, BreakerSettingsNeedAThresholdAndFillDefaults) {
    EXPECT_FALSE(breaker_settings(std::nullopt, 120, 10, 3, 0.5));
    // The arguments are threshold, window and cooldown in seconds, probes and rate; the struct
    // below lists them in another order, with the times in milliseconds.
    const auto defaults = breaker_settings(3, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, (BreakerSettings{60'000, 300'000, 0.8, 3, 5}));
    const auto given = breaker_settings(1, 2, INT64_MAX, 7, 0.25);
    EXPECT_EQ(*given, (BreakerSettings{2'000, INT64_MAX, 0.25, 1, 7}));  // the cooldown product saturates
}

TEST(SchedulerConfig, IntervalsAndCapacities) {
    EXPECT_EQ(poll_interval_from_ms(50), milliseconds(50));
    EXPECT_EQ(poll_interval_from_ms(0), milliseconds(0));
    EXPECT_EQ(poll_interval_from_ms(UINT64_MAX), milliseconds(kMaxPollIntervalMs));
    // The clamped interval still converts to nanoseconds, with room to add to the clock.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::nanoseconds>(poll_interval_from_ms(UINT64_MAX)).count(),
              std::numeric_limits<std::int64_t>::max() / 2 + 1);

    // Idle backoff from the default: 50, 100, 200, 200; from above 200 straight to 200; 0 stays 0.
    std::vector<milliseconds> waits{milliseconds(50)};
    for (int i = 0; i < 3; ++i) waits.push_back(next_idle_interval(waits.back()));
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(200)}));
    EXPECT_EQ(next_idle_interval(milliseconds(500)), milliseconds(200));
    EXPECT_EQ(next_idle_interval(milliseconds(kMaxPollIntervalMs)), milliseconds(200));
    EXPECT_EQ(next_idle_interval(milliseconds(0)), milliseconds(0));
    EXPECT_EQ(next_idle_interval(milliseconds(99)), milliseconds(198));

    // Two slots per worker, but at least one, so that zero workers still give a usable capacity.
    EXPECT_EQ(worker_channel_capacity(4), 8u);
    EXPECT_EQ(worker_channel_capacity(0), 1u);
    EXPECT_EQ(worker_channel_capacity(UINT64_MAX), UINT64_MAX);
    // The second argument is added to the workers, 4 + 100, and counts as 1 when it is zero or
    // negative. With the flag set it is ignored and the workers alone are the limit.
    EXPECT_EQ(max_in_flight(4, 100, false), 104u);
    EXPECT_EQ(max_in_flight(4, 0, false), 5u);
    EXPECT_EQ(max_in_flight(4, -3, false), 5u);
    EXPECT_EQ(max_in_flight(4, 100, true), 4u);
    EXPECT_EQ(max_in_flight(UINT64_MAX, 100, false), UINT64_MAX);
}

}  // namespace
}  // namespace kestro::scheduler
