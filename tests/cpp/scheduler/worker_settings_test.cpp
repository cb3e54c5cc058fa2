#include <gtest/gtest.h>

#include <cmath>

#include "core/scheduler/worker_settings.hpp"

namespace kestro::scheduler {
namespace {

TEST(WorkerSettings, QueueConfigsKeepTheUsableEntriesOnly) {
    const auto s = parse_queue_configs(R"({
        "emails": {"rate_limit": "100/m", "max_concurrent": 4, "dispatch_order": "lifo",
                   "codel_target_ms": 500, "codel_interval_ms": 1000},
        "upper": {"dispatch_order": "LIFO", "codel_target_ms": 0, "codel_interval_ms": 1000},
        "fraction": {"codel_target_ms": 1.5, "codel_interval_ms": 1000, "max_concurrent": -1, "rate_limit": 5},
        "huge": {"max_concurrent": 9999999999},
        "not-an-object": 7})");
    ASSERT_EQ(s.queue_configs.size(), 5u);
    EXPECT_EQ(s.queue_configs.at("emails").rate_limit, (Rate{100, 100.0 / 60}));
    EXPECT_EQ(s.queue_configs.at("emails").max_concurrent, 4);
    EXPECT_FALSE(s.queue_configs.at("fraction").rate_limit);
    EXPECT_FALSE(s.queue_configs.at("fraction").max_concurrent);
    EXPECT_EQ(s.queue_configs.at("huge").max_concurrent, INT32_MAX);
    EXPECT_FALSE(s.queue_configs.at("not-an-object").rate_limit);
    ASSERT_EQ(s.codel_settings.size(), 1u);
    EXPECT_EQ(s.codel_settings.at("emails").target_ms, 500);
    EXPECT_EQ(s.lifo_queues, (LifoMap{{"emails", true}}));

    for (const char* bad : {"not json", R"({"q": {}} trailing)", "[1, 2]", R"({"q": {}, "q": {}})"}) {
        const auto none = parse_queue_configs(bad);
        EXPECT_TRUE(none.queue_configs.empty()) << bad;
    }
}

}  // namespace
}  // namespace kestro::scheduler
