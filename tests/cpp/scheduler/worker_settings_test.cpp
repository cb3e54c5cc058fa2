/*
 * Checks how settings given as plain text and numbers become the scheduler's typed values. One
 * task's options go through task_config, and a JSON text of settings per queue through
 * parse_queue_configs. The two treat bad input differently: a bad rate or on_excess fails the task
 * with a message, while a bad queue setting is dropped and its neighbours kept, and a text refused
 * as a whole leaves no queues.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/scheduler/worker_settings.hpp"

namespace kestro::scheduler {
namespace {

TEST(WorkerSettings, TaskOptionsBecomeATaskConfig) {
    TaskOptions o;
    o.name = "send";
    o.rate_limit = "100/m";
    o.retry_budget = "10/s";
    o.on_excess = "drop";
    // Seconds in, whole milliseconds out: 5 gives 5'000, -1 and NAN give 0, and 0.0015 is 1.5 ms,
    // cut to 1. A bad entry becomes 0 instead of being removed, so the delays after it keep their
    // places.
    o.retry_delays = std::vector<double>{5, -1, NAN, 0.0015};
    o.retry_backoff = 2.5;
    o.max_retry_delay = INT64_MAX;
    o.max_in_flight_per_task = -3;
    o.circuit_breaker_threshold = 4;
    o.circuit_breaker_window = INT64_MAX;
    const auto c = task_config(o);
    ASSERT_TRUE(c) << c.error().message();
    // The second number is per second, so 100 a minute is 100.0 / 60.
    EXPECT_EQ(c->rate_limit, (Rate{100, 100.0 / 60}));
    EXPECT_EQ(c->retry_budget, (Rate{10, 10}));
    EXPECT_EQ(c->on_excess, OnExcess::Drop);
    EXPECT_EQ(c->retry_delays_ms, (std::vector<std::int64_t>{5'000, 0, 0, 1}));
    EXPECT_EQ(c->retry_base_delay_ms, 2'500);
    EXPECT_EQ(c->max_retry_delay_ms, INT64_MAX);  // saturates
    EXPECT_EQ(c->max_in_flight_per_task, 1u);     // at least 1
    ASSERT_TRUE(c->breaker);
    EXPECT_EQ(c->breaker->window_ms, INT64_MAX);
    // The options set no cooldown, so this is the default.
    EXPECT_EQ(c->breaker->cooldown_ms, 300'000);

    // With only a name set there is no breaker at all, and retry_delays_ms stays unset, which
    // differs from an empty list.
    const auto plain = task_config(TaskOptions{.name = "plain"});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->breaker);
    EXPECT_EQ(plain->on_excess, OnExcess::Defer);
    EXPECT_EQ(plain->retry_base_delay_ms, 1'000);
    EXPECT_EQ(plain->max_retry_delay_ms, 300'000);
    EXPECT_FALSE(plain->retry_delays_ms);
}

// Matching is by exact case: "Drop" is refused though "drop" passes above. Whole messages are
// compared, so rewording one means changing it here too.
TEST(WorkerSettings, BadRatesAndOnExcessNameTheOptionAndTheTask) {
    const struct {
        TaskOptions options;
        const char* message;
    } cases[] = {
        {{.name = "t", .rate_limit = "fast"}, R"(invalid rate_limit fast for task t: expected a rate like "100/m")"},
        {{.name = "t", .retry_budget = "5/week"}, R"(invalid retry_budget 5/week for task t: expected a rate like "100/m")"},
        {{.name = "t", .on_excess = "Drop"}, R"(invalid on_excess Drop for task t: expected "defer" or "drop")"},
    };
    for (const auto& c : cases) {
        const auto r = task_config(c.options);
        // ASSERT, since r.error() below may only be read when the result holds no value.
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(WorkerSettings, QueueConfigsKeepTheUsableEntriesOnly) {
    const auto s = parse_queue_configs(R"({
        "emails": {"rate_limit": "100/m", "max_concurrent": 4, "dispatch_order": "lifo",
                   "codel_target_ms": 500, "codel_interval_ms": 1000},
        "upper": {"dispatch_order": "LIFO", "codel_target_ms": 0, "codel_interval_ms": 1000},
        "fraction": {"codel_target_ms": 1.5, "codel_interval_ms": 1000, "max_concurrent": -1, "rate_limit": 5},
        "huge": {"max_concurrent": 9999999999},
        "not-an-object": 7})");
    // All five names are kept, even "not-an-object", whose settings are simply empty.
    ASSERT_EQ(s.queue_configs.size(), 5u);
    EXPECT_EQ(s.queue_configs.at("emails").rate_limit, (Rate{100, 100.0 / 60}));
    EXPECT_EQ(s.queue_configs.at("emails").max_concurrent, 4);
    EXPECT_FALSE(s.queue_configs.at("fraction").rate_limit);
    EXPECT_FALSE(s.queue_configs.at("fraction").max_concurrent);
    // Too large is clamped, while the -1 of "fraction" counts as no limit given.
    EXPECT_EQ(s.queue_configs.at("huge").max_concurrent, INT32_MAX);
    EXPECT_FALSE(s.queue_configs.at("not-an-object").rate_limit);
    // "upper" drops out for its target of 0 and "fraction" for 1.5, which is no whole number.
    ASSERT_EQ(s.codel_settings.size(), 1u);
    EXPECT_EQ(s.codel_settings.at("emails").target_ms, 500);
    EXPECT_EQ(s.lifo_queues, (LifoMap{{"emails", true}}));

    // The last three are close to valid: text after a complete object, an array at the top, and a
    // repeated key. Each loses everything, including a "q" that would parse alone.
    for (const char* bad : {"not json", R"({"q": {}} trailing)", "[1, 2]", R"({"q": {}, "q": {}})"}) {
        const auto none = parse_queue_configs(bad);
        EXPECT_TRUE(none.queue_configs.empty()) << bad;
    }
}

}  // namespace
}  // namespace kestro::scheduler
