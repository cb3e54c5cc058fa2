// Topics, subscriptions, cursor and lease reading, statistics and the message purge.
#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

// Exercises topics and their subscriptions through the storage facade, from declaration to purge.
// A Log subscription reads messages either through a cursor that moves only forward or through
// timed leases on single messages. A Fanout subscription gets nothing from a cursor read; its
// backlog is counted from jobs whose notes name the topic and subscription. The purge removes
// messages that have expired or that the topic's readers are done with. Lease and purge calls take
// the current time as an argument, so the tests can check deadlines to the millisecond.
NewSubscription sub(const std::string& topic, const std::string& name, TopicMode mode = TopicMode::Log,
                    std::optional<std::string> owner = std::nullopt) {
    NewSubscription s;
    s.topic = topic;
    s.subscription_name = name;
    s.task_name = "handler";
    s.queue = "q";
    // A subscription with an owner is ephemeral and can be reaped once that owner is gone; one
    // without an owner is durable.
    s.durable = !owner;
    s.owner_worker_id = std::move(owner);
    s.created_at = now_ms();
    s.mode = mode;
    return s;
}

using TopicsTest = TopicFixture;

TEST_F(TopicsTest, DeclaringTopics) {
    EXPECT_EQ(facade->declare_topic("t", TopicMode::Fanout, std::nullopt).error().message(),
              "config error: only \"log\" topics are declarable, got fanout");
    EXPECT_EQ(facade->declare_topic("t", TopicMode::Log, -1).error().message(),
              "config error: topic retention_ms must be non-negative");
    ok(facade->declare_topic("t", TopicMode::Log, 1000));
    auto first = *ok(facade->get_declared_topic("t"));
    // Declaring again overwrites the retention, here from 1000 to none, but keeps the single row
    // and its created_at.
    ok(facade->declare_topic("t", TopicMode::Log, std::nullopt));
    auto again = *ok(facade->get_declared_topic("t"));
    EXPECT_FALSE(again.retention_ms);
    EXPECT_EQ(again.created_at, first.created_at);
    EXPECT_EQ(ok(facade->list_declared_topics()).size(), 1u);
    EXPECT_FALSE(ok(facade->get_declared_topic("nope")));
}

TEST_F(TopicsTest, SubscriptionsRegisterListAndReap) {
    ok(facade->register_subscription(sub("t", "a")));
    ok(facade->register_subscription(sub("t", "b", TopicMode::Fanout)));
    EXPECT_TRUE(ok(facade->set_subscription_active("t", "b", false)));
    ok(facade->register_subscription(sub("t", "b", TopicMode::Fanout)));  // re-registering keeps it inactive
    EXPECT_EQ(ok(facade->list_subscriptions()).size(), 2u);
    // The list for a topic leaves out inactive subscriptions, while list_subscriptions above
    // counted both.
    auto active = ok(facade->list_subscriptions_for_topic("t"));
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].subscription_name, "a");
    EXPECT_EQ(active[0].mode, TopicMode::Log);
    EXPECT_TRUE(ok(facade->unsubscribe("t", "b")));
    EXPECT_FALSE(ok(facade->unsubscribe("t", "b")));

    // Ephemeral subscriptions of gone owners, older than a minute.
    ok(facade->register_subscription(sub("t", "mine", TopicMode::Fanout, "me")));
    ok(facade->register_subscription(sub("t", "gone", TopicMode::Fanout, "ghost")));
    ok(facade->register_subscription(sub("t", "young", TopicMode::Fanout, "ghost")));
    // Backdates two of the three past the minute. "young" keeps its fresh created_at.
    sql("UPDATE topic_subscriptions SET created_at = 0 WHERE subscription_name IN ('mine', 'gone')");
    // An empty registry is not proof that every owner died; the caller itself is alive.
    EXPECT_EQ(ok(facade->reap_ephemeral_subscriptions_if_leader(std::nullopt)), 0u);
    // Only "gone" is reaped: "mine" is as old but belongs to the caller, and "young" shares the
    // missing owner but is too recent. That leaves "a", "mine" and "young", the 3 counted next.
    EXPECT_EQ(ok(facade->reap_ephemeral_subscriptions_if_leader("me")), 1u);
    EXPECT_EQ(ok(facade->list_subscriptions()).size(), 3u);
    EXPECT_EQ(ok(facade->reap_ephemeral_subscriptions_if_leader("someone-else")), 0u);  // not the lease holder
}

TEST_F(TopicsTest, CursorReading) {
    ok(facade->register_subscription(sub("t", "log")));
    ok(facade->register_subscription(sub("t", "fan", TopicMode::Fanout)));
    auto ids = publish("t", 3);
    // Reading does not move the cursor: ids[2] is returned here and again after the
    // acknowledgement below.
    EXPECT_EQ(ids_of(ok(facade->read_topic_messages("t", "log", 10))), ids);
    // A cursor read on a Fanout subscription gives an empty list, not an error, although the topic
    // holds three messages.
    EXPECT_TRUE(ok(facade->read_topic_messages("t", "fan", 10)).empty());
    EXPECT_TRUE(ok(facade->read_topic_messages("t", "log", 0)).empty());
    // Acknowledging ids[1] covers ids[0] as well, since the cursor stands for everything up to it.
    EXPECT_TRUE(ok(facade->ack_topic_cursor("t", "log", ids[1])));
    EXPECT_FALSE(ok(facade->ack_topic_cursor("t", "log", ids[0])));  // never backwards
    EXPECT_EQ(ids_of(ok(facade->read_topic_messages("t", "log", 10))), std::vector<std::string>{ids[2]});

    auto stats = ok(facade->topic_log_stats());
    // Only the Log subscription gets a row. Its lag is the messages past the cursor: 3 published -
    // 2 covered = 1.
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].lag, 1);
    EXPECT_EQ(stats[0].cursor, ids[1]);
    ASSERT_TRUE(stats[0].oldest_unacked_age_ms);
    EXPECT_GE(*stats[0].oldest_unacked_age_ms, 0);
}

TEST_F(TopicsTest, LeaseAckNack) {
    ok(facade->register_subscription(sub("t", "s")));
    auto ids = publish("t", 3);
    // A fixed clock handed to each lease call, so that leases taken at 1000 for 100 ms end at
    // exactly 1100.
    const std::int64_t now = 1'000;
    auto leased = ok(facade->lease_topic_messages("t", "s", 2, 100, now));
    EXPECT_EQ(ids_of(leased), (std::vector<std::string>{ids[0], ids[1]}));
    // Asks for 5 but gets one, because the first two are still under lease.
    EXPECT_EQ(ids_of(ok(facade->lease_topic_messages("t", "s", 5, 100, now))), std::vector<std::string>{ids[2]});
    EXPECT_TRUE(ok(facade->lease_topic_messages("t", "s", 5, 100, now + 99)).empty());
    EXPECT_TRUE(ok(facade->ack_message("t", "s", ids[0])));
    EXPECT_FALSE(ok(facade->ack_message("t", "s", ids[0])));
    EXPECT_TRUE(ok(facade->nack_message("t", "s", ids[1])));
    // The nack ends the lease early, so ids[1] is back at 1001 instead of 1100. Its new lease runs
    // to 1101, so the call at 1100 below returns ids[2] alone.
    EXPECT_EQ(ids_of(ok(facade->lease_topic_messages("t", "s", 5, 100, now + 1))), std::vector<std::string>{ids[1]});
    // A lease ends at its deadline: ids[2] comes back exactly at now + 100.
    EXPECT_EQ(ids_of(ok(facade->lease_topic_messages("t", "s", 5, 100, now + 100))), std::vector<std::string>{ids[2]});
    // Each lease counts as an attempt: one at 1000 and one at 1100.
    EXPECT_EQ(scalar("SELECT attempts FROM topic_deliveries WHERE message_id = '" + ids[2] + "'"), 2);
    // An unknown subscription and a limit of 0 both give an empty list rather than an error.
    EXPECT_TRUE(ok(facade->lease_topic_messages("t", "missing", 5, 100, now)).empty());
    EXPECT_TRUE(ok(facade->lease_topic_messages("t", "s", 0, 100, now)).empty());
    // A huge lease saturates instead of wrapping into the past.
    auto far = publish("t", 1);
    // 1200 + INT64_MAX does not fit in 64 bits. ids[1] and ids[2] are due again by 1200 as well,
    // so the check looks the new message up by its id.
    ok(facade->lease_topic_messages("t", "s", 10, INT64_MAX, now + 200));
    EXPECT_EQ(scalar("SELECT lease_expires_at FROM topic_deliveries WHERE message_id = '" + far[0] + "'"), INT64_MAX);
}

TEST_F(TopicsTest, PurgeRemovesWhatEveryReaderIsDoneWith) {
    ok(facade->register_subscription(sub("cur", "a")));
    ok(facade->register_subscription(sub("cur", "b")));
    auto cur = publish("cur", 3);
    ok(facade->ack_topic_cursor("cur", "a", cur[2]));
    ok(facade->ack_topic_cursor("cur", "b", cur[0]));  // the floor is the slowest reader
    ok(facade->register_subscription(sub("lease", "l")));
    auto leased = publish("lease", 2);
    ok(facade->lease_topic_messages("lease", "l", 2, 100, 0));
    // leased[1] stays unacknowledged, so the purge must keep it.
    ok(facade->ack_message("lease", "l", leased[0]));
    // Nobody subscribes to "other", yet the purge at 49 leaves this message alone: with no reader
    // to wait for, it goes only when it expires at 50.
    auto expiring = ok(facade->publish_to_log_topic("other", Bytes{}, std::nullopt, std::nullopt, 50));

    EXPECT_EQ(ok(facade->purge_topic_messages(49, 10'000)), 2u);  // cur[0] and leased[0]
    EXPECT_EQ(ok(facade->purge_topic_messages(50, 10'000)), 1u);  // the expired one, at its instant
    // 6 published - 3 purged leaves cur[1], cur[2] and leased[1].
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), 3);
    // The delivery row goes together with its message.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_deliveries WHERE message_id = '" + leased[0] + "'"), 0);
    EXPECT_EQ(ok(facade->purge_topic_messages(50, 0)), 0u);
}

TEST_F(TopicsTest, BacklogStats) {
    ok(facade->register_subscription(sub("t", "s", TopicMode::Fanout)));
    NewJob j;
    j.task_name = "handler";
    j.queue = "q";
    // These notes tie a job to its subscription. No message is published in this test, so the
    // figures come from jobs alone.
    j.notes = R"({"topic":"t","subscription":"s"})";
    ok(facade->enqueue(j));
    ok(facade->enqueue(j));
    Job running = *ok(facade->dequeue({"q"}, now_ms(), std::nullopt, {}));
    auto stats = ok(facade->topic_backlog_stats());
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].pending, 1);
    EXPECT_EQ(stats[0].running, 1);
    EXPECT_EQ(stats[0].dead, 0);
    EXPECT_TRUE(stats[0].oldest_pending_age_ms);
    // A dead-lettered job still counts toward its subscription, now as dead.
    ok(facade->move_to_dead_letter(running, "boom", std::nullopt, false));
    EXPECT_EQ(ok(facade->topic_backlog_stats())[0].dead, 1);
}

}  // namespace
}  // namespace kestro::test
