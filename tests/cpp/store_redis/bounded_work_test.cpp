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

// A reap walks a queue's shared pending index a slice at a time, from where the last reap stopped:
// while the shared index holds as many entries as the namespaces' indexes together it looks at one
// slice, however large the backlog, and never runs a command over the whole index. A job an earlier
// build wrote into the shared index alone is still found by the walk when an earlier build's take
// (out of the shared index alone) makes the counts agree.
TEST_F(BoundedWork, TheReapWalksTheSharedPendingIndexASliceAtATime) {
    constexpr int kWaiting = 6'000;
    const NewJob in_a{.task_name = "t", .queue = "q", .namespace_ = "a"};
    const auto waiting = ok(store->enqueue_batch(std::vector<NewJob>(kWaiting, in_a)));
    EXPECT_EQ(ok(store->index_stray_pending({"q"})), 0u);  // learns namespace a on the way

    auto c = ok(store->connect());
    const Job stray = ok(store->enqueue(in_a));
    ASSERT_TRUE(c->command({"ZREM", store->namespace_pending_key("q", "a"), stray.id}));
    ASSERT_TRUE(c->command({"ZREM", store->key({"queue", "q", "pending"}), waiting[17].id}));
    const auto indexed = [&] {
        return ok(c->command({"ZSCORE", store->namespace_pending_key("q", "a"), stray.id})).is_string();
    };
    int reaps = 0;
    while (!indexed()) {
        ASSERT_LT(++reaps, 3 * kWaiting / 256) << "the walk never came to the stray entry";
        server.reset_counters();
        const auto found = ok(store->index_stray_pending({"q"}));
        const auto calls = server.command_calls();
        auto count = [&](const char* name) { return calls.contains(name) ? calls.at(name) : 0; };
        EXPECT_EQ(count("zdiff") + count("zrange") + count("zrangebyscore"), 0);
        EXPECT_LE(count("zscan"), 64) << "slices of one reap";
        if (found > 0) continue;  // the counts differ from here on: the garbage entry of the take
        EXPECT_EQ(count("zscan"), 1) << "slices of a reap whose counts agree";
        EXPECT_LT(count("zscore"), kWaiting / 4) << "entries looked at by one reap";
    }
    EXPECT_EQ(ok(c->command({"ZSCORE", store->namespace_pending_key("q", "a"), stray.id})).str,
              ok(c->command({"ZSCORE", store->key({"queue", "q", "pending"}), stray.id})).str);
}

// Jobs an earlier build enqueued without the expiry index are found by a walk of the Pending set a
// bounded step per call (never one SMEMBERS of the whole set), a bounded number of steps per reap, each
// reap going on where the last one stopped: every expired one among a large set ends within a few reaps.
TEST_F(BoundedWork, TheExpiryWalkGoesOnAcrossReaps) {
    auto c = ok(store->connect());
    // Ids whose documents are gone stand in for a large backlog: the walk steps over them as over
    // jobs without an expiry, and they cost the test little to write.
    constexpr int kFiller = 400'000;
    std::vector<Argv> adds;
    for (int from = 0; from < kFiller; from += 1000) {
        Argv add{"SADD", store->key({"jobs", "status", "0"})};
        for (int i = from; i < from + 1000; ++i) add.push_back("filler-" + std::to_string(i));
        adds.push_back(std::move(add));
    }
    (void)ok(c->pipeline(adds));
    constexpr std::uint64_t kExpired = 100;
    NewJob expired{.task_name = "t", .queue = "q"};
    expired.expires_at = 1;
    const auto jobs = ok(store->enqueue_batch(std::vector<NewJob>(kExpired, expired)));
    for (const auto& job : jobs) (void)ok(c->command({"ZREM", store->key({"jobs", "expiry"}), job.id}));
    NewJob lasting{.task_name = "t", .queue = "q"};
    lasting.expires_at = now_ms() + 3'600'000;
    const Job kept = ok(store->enqueue(lasting));

    std::uint64_t ended = 0;
    int reaps = 0;
    while (ended < kExpired) {
        ASSERT_LT(++reaps, 40) << ended << " of the expired jobs ended";
        server.reset_counters();
        ended += ok(store->expire_pending_jobs(now_ms()));
        const auto calls = server.command_calls();
        auto count = [&](const char* name) { return calls.contains(name) ? calls.at(name) : 0; };
        EXPECT_EQ(count("smembers"), 0);
        EXPECT_LE(count("sscan"), 32) << "steps of one reap";
    }
    EXPECT_GT(reaps, 1) << "one reap walked all " << kFiller << " ids";
    EXPECT_EQ(ended, kExpired);
    for (const auto& job : jobs) EXPECT_EQ(ok(store->get_job(job.id, std::nullopt))->status, JobStatus::Cancelled);
    EXPECT_EQ(ok(store->get_job(kept.id, std::nullopt))->status, JobStatus::Pending);
    EXPECT_EQ(ok(store->expire_pending_jobs(now_ms())), 0u);
}

}  // namespace
}  // namespace kestro::redis
