// Topics and subscriptions from a second angle: concurrent leases, re-registration, the reaper's
// table of owners and ages, cursor lag, and purges bounded by their limit, on a real database file.
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "core/util/clock.hpp"
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

// Drives topics and subscriptions through the store's calls, then checks the answers and, where an
// answer can't show enough, the tables themselves through SQL. A log subscription is read in two
// ways here: by a cursor that an ack moves forward, or by leasing single messages, which leaves a
// row per subscription and message in topic_deliveries. Both ways decide what a purge may delete,
// so the purge tests set up one and then the other. Message ids are compared in publication order
// throughout, so the expectations rely on ids sorting in the order they were published. Time is
// passed in as a number where a call takes it, and is otherwise faked by rewriting created_at.
class TopicStoreTest : public TopicFixture {
protected:
    // Only the fields named here are set. Tests that need an owner, an age or a priority change
    // the returned value before registering it.
    NewSubscription subscription(const std::string& topic, const std::string& name, TopicMode mode = TopicMode::Log) {
        return NewSubscription{.topic = topic,
                               .subscription_name = name,
                               .task_name = "handle",
                               .queue = "q",
                               .created_at = now_ms(),
                               .mode = mode};
    }
    void subscribe(const std::string& topic, const std::string& name, TopicMode mode = TopicMode::Log) {
        ok(store->register_subscription(subscription(topic, name, mode)));
    }
    // The filter leaves out the topic, so a test using this must not give two topics a
    // subscription of the same name.
    std::int64_t attempts(const std::string& sub, const std::string& message_id) {
        return scalar("SELECT attempts FROM topic_deliveries WHERE subscription_name = '" + sub +
                      "' AND message_id = '" + message_id + "'");
    }
};

TEST_P(TopicStoreTest, DeclareRefusesBadArgumentsAndKeepsTheFirstCreationTime) {
    auto fanout = store->declare_topic("t", TopicMode::Fanout, std::nullopt);
    ASSERT_FALSE(fanout);
    EXPECT_EQ(fanout.error().message(), "config error: only \"log\" topics are declarable, got fanout");
    auto negative = store->declare_topic("t", TopicMode::Log, -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message(), "config error: topic retention_ms must be non-negative");
    // Neither refused call may leave a row behind, so the topic is still undeclared here.
    EXPECT_FALSE(ok(store->get_declared_topic("t")));

    ok(store->declare_topic("t", TopicMode::Log, 60'000));
    // The clock could never produce 7, so finding it after the second declaration proves the
    // creation time was kept and not written again.
    sql("UPDATE topics SET created_at = 7");
    ok(store->declare_topic("t", TopicMode::Log, std::nullopt));  // re-declaring without retention clears it
    EXPECT_EQ(ok(store->get_declared_topic("t")), (DeclaredTopic{"t", TopicMode::Log, std::nullopt, 7}));
    EXPECT_EQ(ok(store->list_declared_topics()).size(), 1u);
}

TEST_P(TopicStoreTest, SubscriptionsKeepStateAcrossReRegistration) {
    // Registered as b, a, c with creation times 100, 100 and 50. The expected c, a, b matches
    // neither the registration order nor the plain name order, so both sort keys are tested.
    auto first = subscription("t", "b");
    first.created_at = 100;
    ok(store->register_subscription(first));
    auto second = subscription("t", "a");
    second.created_at = 100;
    ok(store->register_subscription(second));
    auto third = subscription("t", "c");
    third.created_at = 50;
    ok(store->register_subscription(third));
    auto listed = ok(store->list_subscriptions_for_topic("t"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].subscription_name, "c");  // oldest first, ties by name
    EXPECT_EQ(listed[1].subscription_name, "a");
    EXPECT_EQ(listed[2].subscription_name, "b");

    // Deactivated, cursor moved, then registered again with new settings: stays inactive, keeps its
    // cursor and creation time, takes the new settings.
    publish("t", 1);
    const auto id = publish("t", 1).front();
    EXPECT_TRUE(ok(store->set_subscription_active("t", "a", false)));
    // The ack succeeds although the subscription has just been deactivated: being inactive does
    // not freeze the cursor.
    EXPECT_TRUE(ok(store->ack_topic_cursor("t", "a", id)));
    second.task_name = "other";
    second.priority = 5;
    second.created_at = 999;
    ok(store->register_subscription(second));
    // This listing includes inactive subscriptions, while the per-topic one further down leaves a
    // out and returns two.
    auto all = ok(store->list_subscriptions());
    auto a = std::find_if(all.begin(), all.end(), [](const auto& s) { return s.subscription_name == "a"; });
    ASSERT_NE(a, all.end());
    EXPECT_FALSE(a->active);
    EXPECT_EQ(a->cursor, id);
    EXPECT_EQ(a->created_at, 100);
    EXPECT_EQ(a->task_name, "other");
    EXPECT_EQ(a->priority, 5);
    EXPECT_EQ(ok(store->list_subscriptions_for_topic("t")).size(), 2u);

    EXPECT_TRUE(ok(store->unsubscribe("t", "a")));
    // The flag reports whether a row was there to change, so repeating the removal is a false and
    // not an error.
    EXPECT_FALSE(ok(store->unsubscribe("t", "a")));
    EXPECT_FALSE(ok(store->set_subscription_active("t", "a", true)));
}

TEST_P(TopicStoreTest, CursorReadingMovesOnlyForward) {
    subscribe("t", "log");
    subscribe("t", "fan", TopicMode::Fanout);
    const auto ids = publish("t", 5);
    publish("other", 2);

    // A zero limit, a fanout subscription and an unknown name each give an empty success, not an
    // error.
    EXPECT_TRUE(ok(store->read_topic_messages("t", "log", 0)).empty());
    EXPECT_TRUE(ok(store->read_topic_messages("t", "fan", 10)).empty());
    EXPECT_TRUE(ok(store->read_topic_messages("t", "missing", 10)).empty());
    // Reading does not move the cursor; only the ack below does.
    EXPECT_EQ(ids_of(ok(store->read_topic_messages("t", "log", 10))), ids);

    EXPECT_TRUE(ok(store->ack_topic_cursor("t", "log", ids[2])));
    EXPECT_FALSE(ok(store->ack_topic_cursor("t", "log", ids[2])));  // the current cursor
    EXPECT_FALSE(ok(store->ack_topic_cursor("t", "log", ids[0])));  // never backwards
    EXPECT_FALSE(ok(store->ack_topic_cursor("t", "fan", ids[4])));  // fanout has no cursor
    // The cursor names the last message read, so after acknowledging ids[2] reading resumes at
    // ids[3]. The limit of 1 cuts the result from the old end.
    EXPECT_EQ(ids_of(ok(store->read_topic_messages("t", "log", 1))), std::vector<std::string>{ids[3]});
    EXPECT_EQ(ids_of(ok(store->read_topic_messages("t", "log", 10))), (std::vector<std::string>{ids[3], ids[4]}));
}

TEST_P(TopicStoreTest, LeaseAckAndNack) {
    subscribe("t", "s");
    subscribe("t", "other");
    const auto ids = publish("t", 5);
    // A fixed time, so leases lapse only when the test passes a later one: 1000 ms taken here runs
    // out at 1'001'000.
    const std::int64_t now = 1'000'000;

    EXPECT_TRUE(ok(store->lease_topic_messages("t", "s", 0, 1000, now)).empty());
    EXPECT_TRUE(ok(store->lease_topic_messages("t", "missing", 5, 1000, now)).empty());
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 2, 1000, now))), (std::vector<std::string>{ids[0], ids[1]}));
    // Same time as the call before, so ids[0] and ids[1] are still under lease and are skipped.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 2, 1000, now))), (std::vector<std::string>{ids[2], ids[3]}));
    // Another subscription's leases neither hide nor take this one's messages.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "other", 1, 1000, now))), std::vector<std::string>{ids[0]});

    EXPECT_TRUE(ok(store->nack_message("t", "s", ids[0])));
    // The nack freed ids[0] before its deadline, while ids[1] to ids[3] are still leased. The
    // oldest available message comes first, then the never-leased ids[4].
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 2, 1000, now))), (std::vector<std::string>{ids[0], ids[4]}));
    // Each lease counts as an attempt and a nack does not reset the count: ids[0] is on its
    // second, ids[4] on its first.
    EXPECT_EQ(attempts("s", ids[0]), 2);
    EXPECT_EQ(attempts("s", ids[4]), 1);

    EXPECT_TRUE(ok(store->ack_message("t", "s", ids[1])));
    EXPECT_FALSE(ok(store->ack_message("t", "s", ids[1])));      // already acknowledged
    EXPECT_FALSE(ok(store->nack_message("t", "s", ids[1])));     // an ack is final
    EXPECT_FALSE(ok(store->ack_message("t", "s", "never-leased")));

    // At now + lease the deadline has passed: everything unacknowledged comes back, the ack'd one never.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "s", 10, 1000, now + 1000))),
              (std::vector<std::string>{ids[0], ids[2], ids[3], ids[4]}));
    EXPECT_EQ(attempts("s", ids[0]), 3);
    // The new deadline is counted from the time of the second lease: now + 1000 plus 1000 more.
    EXPECT_EQ(scalar("SELECT lease_expires_at FROM topic_deliveries WHERE subscription_name = 's' AND message_id = '" +
                     ids[2] + "'"),
              now + 2000);
    // An ack after the lease ran out still counts.
    EXPECT_TRUE(ok(store->ack_message("t", "s", ids[2])));
    // A huge lease saturates rather than wrapping into the past.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("t", "other", 1, INT64_MAX, now))), std::vector<std::string>{ids[1]});
    // Adding INT64_MAX to now would overflow, so the stored deadline must be the largest value
    // itself.
    EXPECT_EQ(scalar("SELECT lease_expires_at FROM topic_deliveries WHERE subscription_name = 'other' AND message_id = '" +
                     ids[1] + "'"),
              INT64_MAX);
}

TEST_P(TopicStoreTest, ConcurrentLeasesNeverHandOutAMessageTwice) {
    subscribe("t", "s");
    const auto ids = publish("t", 200);
    std::mutex mutex;
    std::vector<std::string> leased;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (;;) {
                // The lease is taken outside the mutex, which guards only the vectors, so that the
                // four threads really overlap in the store. One hour is long enough that no lease
                // lapses and is rightly handed out again during the test.
                auto got = store->lease_topic_messages("t", "s", 5, 3'600'000, now_ms());
                std::lock_guard lock(mutex);
                if (!got) {
                    errors.push_back(got.error().message());
                    return;
                }
                if (got->empty()) return;
                for (const auto& m : *got) leased.push_back(m.id);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    std::sort(leased.begin(), leased.end());
    // Comparing the whole sorted list catches both faults: a message leased twice makes it longer
    // than 200, a missed one makes it shorter.
    EXPECT_EQ(leased, ids);
}

TEST_P(TopicStoreTest, ReaperRemovesOnlyOldSubscriptionsOfDeadOwners) {
    const std::int64_t now = now_ms();
    struct Case {
        std::string name;
        std::optional<std::string> owner;
        std::int64_t age_ms;
        bool durable;
        bool reaped;
    };
    // Ages sit one second either side of 60'000 ms, so both reaper calls must come within about a
    // second of now, or the young case may grow old enough to go. Durability does not protect a
    // subscription whose owner is dead, and one without an owner is left alone whatever its age.
    const std::vector<Case> cases = {
        {"young-dead-owner", "dead", 59'000, false, false},
        {"old-dead-owner", "dead", 61'000, false, true},
        {"old-dead-owner-durable", "dead", 61'000, true, true},
        {"old-live-owner", "alive", 61'000, false, false},
        {"old-no-owner", std::nullopt, 61'000, true, false},
    };
    for (const auto& c : cases) {
        auto s = subscription("t", c.name, TopicMode::Fanout);
        s.owner_worker_id = c.owner;
        s.created_at = now - c.age_ms;
        s.durable = c.durable;
        ok(store->register_subscription(s));
    }
    EXPECT_EQ(ok(store->reap_ephemeral_subscriptions({"alive"})), 2u);
    auto left = ok(store->list_subscriptions());
    for (const auto& c : cases) {
        const bool present = std::any_of(left.begin(), left.end(), [&](const auto& s) { return s.subscription_name == c.name; });
        EXPECT_EQ(present, !c.reaped) << c.name;
    }
    // With no live worker at all, every owned subscription past its grace goes.
    EXPECT_EQ(ok(store->reap_ephemeral_subscriptions({})), 1u);
}

TEST_P(TopicStoreTest, LogStatsCountUnreadMessages) {
    subscribe("t", "done");
    subscribe("t", "fresh");
    subscribe("t", "fan", TopicMode::Fanout);
    const auto ids = publish("t", 3);
    // Acknowledging the last id reads the whole topic, giving a lag of 0 and no oldest age.
    ok(store->ack_topic_cursor("t", "done", ids[2]));
    // Dating the messages to 0 makes the age surely positive, however fast the test runs.
    sql("UPDATE topic_messages SET created_at = 0");

    auto stats = ok(store->topic_log_stats());
    ASSERT_EQ(stats.size(), 2u);  // log readers only
    std::sort(stats.begin(), stats.end(), [](const auto& a, const auto& b) { return a.subscription < b.subscription; });
    EXPECT_EQ(stats[0].subscription, "done");
    EXPECT_EQ(stats[0].lag, 0);
    EXPECT_FALSE(stats[0].oldest_unacked_age_ms);
    EXPECT_EQ(stats[1].subscription, "fresh");
    EXPECT_EQ(stats[1].lag, 3);
    // A reader that never acknowledged has no cursor, so all three messages count as its lag.
    EXPECT_FALSE(stats[1].cursor);
    ASSERT_TRUE(stats[1].oldest_unacked_age_ms);
    EXPECT_GT(*stats[1].oldest_unacked_age_ms, 0);

    // A message stamped in the future gives an age of 0, never a negative one.
    sql("UPDATE topic_messages SET created_at = 9000000000000");
    for (const auto& stat : ok(store->topic_log_stats()))
        if (stat.subscription == "fresh") {
            EXPECT_EQ(stat.oldest_unacked_age_ms, std::optional<std::int64_t>(0));
        }
}

TEST_P(TopicStoreTest, BacklogStatsFoldJobsAndDeadLettersPerSubscription) {
    subscribe("t", "busy", TopicMode::Fanout);
    subscribe("t", "idle", TopicMode::Fanout);
    for (int i = 0; i < 3; ++i) ok(store->enqueue(NewJob{.task_name = "handle", .queue = "q"}));
    ok(store->enqueue(NewJob{.task_name = "gone", .queue = "q"}));
    // The jobs are enqueued as ordinary ones and tied to a subscription here, in the table.
    sql("UPDATE jobs SET topic = 't', subscription_name = 'busy', created_at = 5 WHERE task_name = 'handle'");
    // Moves exactly one of the three jobs to running, which leaves the two pending ones expected
    // below.
    sql("UPDATE jobs SET status = 1 WHERE id = (SELECT min(id) FROM jobs WHERE task_name = 'handle')");
    sql("UPDATE jobs SET topic = 't', subscription_name = 'deleted' WHERE task_name = 'gone'");

    auto stats = ok(store->topic_backlog_stats());
    // Jobs naming a subscription that is not registered add no entry, so "deleted" is missing from
    // the result.
    ASSERT_EQ(stats.size(), 2u);
    std::sort(stats.begin(), stats.end(), [](const auto& a, const auto& b) { return a.subscription < b.subscription; });
    EXPECT_EQ(stats[0].subscription, "busy");
    EXPECT_EQ(stats[0].pending, 2);
    EXPECT_EQ(stats[0].running, 1);
    EXPECT_EQ(stats[0].dead, 0);
    EXPECT_TRUE(stats[0].oldest_pending_age_ms);
    // A subscription without jobs is still reported, with zero counts and no oldest age.
    EXPECT_EQ(stats[1], (SubscriptionBacklog{"t", "idle", "handle", "q", true, true, 0, 0, 0, std::nullopt}));
}

TEST_P(TopicStoreTest, PurgeByCursorFloorsAndExpiry) {
    subscribe("t", "r1");
    subscribe("t", "r2");
    const auto ids = publish("t", 10);
    // The slowest reader sets the floor: with cursors at ids[4] and ids[8], only ids[0] to ids[4]
    // may go. The purges below take those five as 2 and then 3.
    ok(store->ack_topic_cursor("t", "r1", ids[4]));
    ok(store->ack_topic_cursor("t", "r2", ids[8]));

    EXPECT_EQ(ok(store->purge_topic_messages(now_ms(), 0)), 0u);
    EXPECT_EQ(ok(store->purge_topic_messages(now_ms(), 2)), 2u);  // bounded by the limit
    EXPECT_EQ(ok(store->purge_topic_messages(now_ms(), 100)), 3u);  // the floor message itself included
    EXPECT_EQ(ids_of(ok(store->read_topic_messages("t", "r1", 100))).size(), 5u);
    EXPECT_EQ(scalar("SELECT min(id) = '" + ids[5] + "' FROM topic_messages"), 1);

    // A third reader with no cursor holds the whole topic, except what has expired.
    subscribe("t", "r3");
    ok(store->ack_topic_cursor("t", "r1", ids[9]));
    ok(store->ack_topic_cursor("t", "r2", ids[9]));
    const auto expiring = publish("t", 2, 500);
    // A message expires at its stamp, not after it: 499 removes nothing and 500 removes both.
    EXPECT_EQ(ok(store->purge_topic_messages(499, 100)), 0u);
    EXPECT_EQ(ok(store->purge_topic_messages(500, 100)), 2u);
    // What remains is ids[5] to ids[9], read by r1 and r2 but held by r3.
    EXPECT_EQ(scalar("SELECT count(*) FROM topic_messages"), 5);
}

TEST_P(TopicStoreTest, PurgeByLeaseAcknowledgements) {
    subscribe("t", "a");
    subscribe("t", "b");
    const auto ids = publish("t", 3);
    // A log reader of another topic with no deliveries holds that topic only.
    subscribe("u", "never");
    publish("u", 2);
    const std::int64_t now = 1'000;
    // Only leased messages can be acknowledged, so each reader leases all three first. That writes
    // six delivery rows in total.
    ok(store->lease_topic_messages("t", "a", 3, 10, now));
    ok(store->ack_message("t", "a", ids[0]));
    ok(store->ack_message("t", "a", ids[1]));
    // b has leased nothing: nothing of t goes, even what a acknowledged.
    EXPECT_EQ(ok(store->purge_topic_messages(now, 100)), 0u);

    ok(store->lease_topic_messages("t", "b", 3, 10, now));
    ok(store->ack_message("t", "b", ids[1]));
    ok(store->ack_message("t", "b", ids[2]));
    // Only ids[1] is acknowledged by both; ids[0] and ids[2] by one each.
    EXPECT_EQ(ok(store->purge_topic_messages(now, 100)), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM topic_messages WHERE id = '" + ids[1] + "'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM topic_deliveries WHERE message_id = '" + ids[1] + "'"), 0);
    // The purge takes the deliveries of ids[1] along with the message, two of the six rows.
    EXPECT_EQ(scalar("SELECT count(*) FROM topic_deliveries"), 4);
    EXPECT_EQ(scalar("SELECT count(*) FROM topic_messages WHERE topic = 'u'"), 2);
}

// TEST_P bodies run only for the parameters a suite is instantiated with, so a store not named
// here runs none of these tests.
KESTRO_ON_STORES(TopicStoreTest, Sqlite, Postgres);

}  // namespace
}  // namespace kestro::test
