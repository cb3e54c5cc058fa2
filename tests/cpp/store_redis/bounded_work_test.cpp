// Work per call bounded by what the call hands out, not by what the server holds. Each test runs on
// a server of its own, whose command counters (commands run inside scripts included) only it moves.
#include <gtest/gtest.h>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_redis/private_server.hpp"
#include "tests/cpp/store_redis/store_fixture.hpp"

namespace kestro::redis {
namespace {

using test_support::ok;

class BoundedWork : public ::testing::Test {
protected:
    void SetUp() override {
        if (server.url().empty()) GTEST_SKIP() << "redis-server not available";
        auto opened = RedisStorage::open(server.url(), "b:");
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    test_support::PrivateRedis server;
    std::shared_ptr<RedisStorage> store;
};

std::vector<std::string> ids_of(const std::vector<TopicMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
}

TEST_F(BoundedWork, LeasesOnALongStreamReadOnlyAroundWhatTheyHandOut) {
    ASSERT_TRUE(store->register_subscription(
        NewSubscription{.topic = "t", .subscription_name = "s", .task_name = "h", .queue = "q", .mode = TopicMode::Log}));
    constexpr int kMessages = 5'000;
    std::vector<std::string> ids;
    {
        auto c = ok(store->connect());
        std::vector<Argv> adds;
        for (int i = 0; i < kMessages; ++i)
            adds.push_back({"XADD", store->key({"topic", "t"}), "*", "payload", "x", "created_at", "1"});
        for (const auto& r : ok(c->pipeline(adds))) ids.push_back(r.str);
    }
    const std::int64_t t0 = 1'000'000;
    ASSERT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", kMessages, 1000, t0))), ids);
    // Everything is acknowledged but two: ids[7] keeps its lease, the last message is rejected.
    for (int i = 0; i + 1 < kMessages; ++i) {
        if (i == 7) continue;
        ASSERT_TRUE(ok(store->ack_message("t", "s", ids[i])));
    }
    ASSERT_TRUE(ok(store->nack_message("t", "s", ids.back())));

    server.reset_counters();
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 3, 1000, t0 + 1))), std::vector<std::string>{ids.back()});
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 3, 1000, t0 + 1000))), std::vector<std::string>{ids[7]});
    const auto fresh = ids_of({ok(store->publish_to_log_topic("t", {1}, std::nullopt, std::nullopt, std::nullopt)),
                               ok(store->publish_to_log_topic("t", {2}, std::nullopt, std::nullopt, std::nullopt))});
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 3, 1000, t0 + 1000))), fresh);
    // Once every lease has run out, all four come back, in stream order.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 10, 1000, t0 + 5000))),
              (std::vector<std::string>{ids[7], ids.back(), fresh[0], fresh[1]}));
    // Walking the stream would take a command per retained message and lease; these took a few each.
    EXPECT_LT(server.total_calls(), 200) << "commands run for five leases over " << kMessages << " messages";
}

// State written before the index of unacknowledged leases existed is honoured on the first lease.
TEST_F(BoundedWork, LeaseStatesWrittenWithoutTheIndexAreHonoured) {
    ASSERT_TRUE(store->register_subscription(
        NewSubscription{.topic = "t", .subscription_name = "s", .task_name = "h", .queue = "q", .mode = TopicMode::Log}));
    std::vector<std::string> ids;
    for (std::uint8_t i = 0; i < 5; ++i)
        ids.push_back(ok(store->publish_to_log_topic("t", {i}, std::nullopt, std::nullopt, std::nullopt)).id);
    const std::int64_t now = 1'000'000;
    auto c = ok(store->connect());
    ASSERT_TRUE(c->command({"HSET", store->key({"pmdeliv", "t", "s"}), ids[0], "acked", ids[1],
                            std::to_string(now + 10), ids[2], "0", ids[3], std::to_string(now - 1)}));
    // Rejected and lapsed first, then the message never leased; the acknowledged one and the running
    // lease stay out until that lease runs out.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 10, 1000, now))),
              (std::vector<std::string>{ids[2], ids[3], ids[4]}));
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 10, 1000, now + 10))), std::vector<std::string>{ids[1]});
    EXPECT_FALSE(ok(store->ack_message("t", "s", "__position"))) << "the hash's own fields are no messages";
}

// Many jobs waiting on one prerequisite: a poll reads each waiting job's prerequisite set once and
// the prerequisite itself once, however many wait on it, and the result is the gate's as ever.
TEST_F(BoundedWork, DependencyGateReadsEachPrerequisiteOncePerPoll) {
    const Job first = ok(store->enqueue(NewJob{.task_name = "t", .queue = "elsewhere"}));
    constexpr int kWaiting = 3'000;
    std::vector<NewJob> waiting(kWaiting, NewJob{.task_name = "t", .queue = "q", .depends_on = {first.id}});
    const auto enqueued = ok(store->enqueue_batch(std::move(waiting)));
    const Job free_job = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q"}));

    server.reset_counters();
    auto taken = ok(store->dequeue("q", now_ms(), std::nullopt));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, free_job.id) << "the waiting jobs ahead of it do not hide it";
    const auto calls = server.command_calls();
    auto count = [&](const char* name) { return calls.contains(name) ? calls.at(name) : 0; };
    EXPECT_EQ(count("smembers"), kWaiting);
    EXPECT_LE(count("get") + count("mget"), 20) << "the prerequisite is read once, not once per waiting job";
    EXPECT_FALSE(ok(store->dequeue("q", now_ms(), std::nullopt))) << "all still wait";

    // Once the prerequisite completes, the waiting jobs are claimed.
    auto running = ok(store->dequeue("elsewhere", now_ms(), std::nullopt));
    ASSERT_TRUE(running);
    ASSERT_TRUE(store->complete_job(first.id, std::nullopt, EndingFence{.attempt = 0}, std::nullopt));
    auto batch = ok(store->dequeue_batch({"q"}, now_ms(), std::nullopt, 10, {}));
    ASSERT_EQ(batch.size(), 10u);
    EXPECT_EQ(batch[0].id, enqueued[0].id);
}

}  // namespace
}  // namespace kestro::redis
