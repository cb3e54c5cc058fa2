// The insert, topic and coordination statements on a real SQLite file and the test PostgreSQL:
// which side of a boundary an equal time falls on, list reads with 0, 1 and many values, the lease candidate select,
// and the differences between REPLACE INTO (SQLite) and the upserts (PostgreSQL).
#include <gtest/gtest.h>

#include "core/storage/sql/builder/row_reader.hpp"
#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/rate_limits.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/topics.hpp"
#include "core/storage/sql/columns/workers.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/topic_selects.hpp"
#include "tests/cpp/sql/stmt_coord_db.hpp"

namespace kestro::test {
namespace {

using namespace kestro::sql;

// Runs SQL statements built by the storage layer against a live database and compares the rows and
// affected-row counts that come back with exact expectations. Each parameterised test gets its
// dialect from GetParam() and passes it to the statement builders through d(), while pg() picks
// the expected value where the two databases differ. SetUp opens db_ before the body runs, and the
// tests count on its tables starting empty, since several compare whole result lists. Rows are
// mostly seeded through the same insert and upsert builders that are under test. A last,
// unparameterised test feeds misshapen rows to the topic row reader on SQLite alone.
class StmtCoordBehaviour : public ::testing::TestWithParam<Dialect> {
protected:
    void SetUp() override {
        db_ = MigratedDb::open(GetParam());
        // A null database with no recorded failure means that PostgreSQL is not configured, so the
        // test is skipped. If open() did record a failure, this line does nothing and the
        // assertion below stops the test before its body can dereference db_.
        if (!db_ && !HasFailure()) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
        ASSERT_TRUE(db_);
    }
    Dialect d() const { return GetParam(); }
    bool pg() const { return GetParam() == Dialect::Postgres; }

    std::vector<std::string> ids(const Statement& s) { return db_->rows(s, read_text_cell); }
    // Keeps the rows in the order the select returned them, so comparing the result with a list
    // also checks the ordering. Callers that don't care about order have to sort for themselves.
    std::vector<std::string> message_ids(const Statement& s) {
        std::vector<std::string> out;
        for (auto& m : db_->rows(s, read_topic_message_row)) out.push_back(m.id);
        return out;
    }
    // Gives every message created_at 1, so age cannot separate them. Tests that expect m1 before
    // m2 therefore depend on how equal times are ordered, not on the timestamps.
    void publish(std::string id, std::string topic, std::optional<std::int64_t> expires_at = std::nullopt) {
        TopicMessageRow m{.id = std::move(id), .topic = std::move(topic), .payload = {7}, .created_at = 1};
        m.expires_at = expires_at;
        db_->run(topic_messages_insert_row_sql(d(), m));
    }
    // Records one delivery in topic "t", whatever topic the message was published to. The values
    // after the message id are acked, attempts, lease end and delivery time, so a first call
    // stores one attempt delivered at 1.
    void deliver(std::string sub, std::string message, bool acked, std::int64_t lease_end) {
        db_->run(topic_deliveries_upsert_row_sql(d(), TopicDeliveryRow{"t", sub, message, false, 1, lease_end, 1}));
        // The upsert writes the row as unacknowledged, so the acknowledgement follows as a
        // separate update of the same key. Calling the upsert again afterwards would clear it, as
        // DeliveryUpsertCountsAttemptsAndResetsTheLease shows.
        if (acked) {
            Update ack{.table = "topic_deliveries",
                       .assignments = {set(topic_deliveries::acked, boolean(true))},
                       .where = topic_deliveries_key_eq("t", sub, message)};
            db_->run(render(d(), ack));
        }
    }

    std::unique_ptr<MigratedDb> db_;
};

TEST_P(StmtCoordBehaviour, LeaseCandidatesTakeUndeliveredAndRunOutLeasesOfThisSubscriptionOnly) {
    const std::int64_t now = 1000;
    for (auto id : {"m1", "m2", "m3"}) publish(id, "t");
    // A message of another topic, which must not show up in any of the candidate lists for "t"
    // below.
    publish("m0", "other");
    deliver("s", "m1", /*acked=*/true, 0);      // acknowledged: never again, however old its lease
    deliver("s", "m2", false, now);             // lease ends exactly now: run out
    deliver("o", "m3", true, 0);                // another subscription's row never hides m3 from s

    EXPECT_EQ(message_ids(topic_messages_lease_candidates_select_sql(d(), "s", "t", now, 10)),
              (std::vector<std::string>{"m2", "m3"}));
    // One tick earlier, at 999, the lease of m2 that ends at 1000 is still running, so only m3,
    // which "s" was never given, remains.
    EXPECT_EQ(message_ids(topic_messages_lease_candidates_select_sql(d(), "s", "t", now - 1, 10)),
              (std::vector<std::string>{"m3"}));
    // With room for one row the limit keeps m2, the first in order, although m3 qualifies as well.
    EXPECT_EQ(message_ids(topic_messages_lease_candidates_select_sql(d(), "s", "t", now, 1)),
              (std::vector<std::string>{"m2"}));
    // A negative limit has to mean no rows. Handed straight to the database it would not: SQLite
    // reads a negative LIMIT as unlimited and PostgreSQL raises an error.
    EXPECT_TRUE(message_ids(topic_messages_lease_candidates_select_sql(d(), "s", "t", now, -3)).empty());
    // A subscription without any delivery row sees every message once, oldest first.
    EXPECT_EQ(message_ids(topic_messages_lease_candidates_select_sql(d(), "fresh", "t", now, 10)),
              (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_P(StmtCoordBehaviour, DeliveryUpsertCountsAttemptsAndResetsTheLease) {
    publish("m1", "t");
    deliver("s", "m1", true, 10);
    // Delivers the same message again after it was acknowledged. The new row also carries attempts
    // 1, yet 2 is read back, so on a key conflict the statement adds to the stored count instead
    // of overwriting it, while acked, the lease end and the delivery time take the new values.
    db_->run(topic_deliveries_upsert_row_sql(d(), TopicDeliveryRow{"t", "s", "m1", false, 1, 99, 50}));
    Select s{.table = "topic_deliveries",
             .items = {col(topic_deliveries::attempts), col(topic_deliveries::acked),
                       col(topic_deliveries::lease_expires_at), col(topic_deliveries::delivered_at)}};
    auto rows = db_->query(render(d(), s));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // The reads name no column, so their order and types must follow the items list above, and 4
    // must match its length. Adding or moving an item means changing these calls too.
    RowReader r((*rows)[0], 4);
    EXPECT_EQ(r.i32(), 2);
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.i64(), 99);
    EXPECT_EQ(r.i64(), 50);
    EXPECT_TRUE(r.status());
}

TEST_P(StmtCoordBehaviour, PurgeSelectsKeepTheirBounds) {
    publish("m1", "t", 5);
    publish("m2", "t", 6);
    publish("m3", "t");
    publish("m4", "u", 5);
    // The expiry select has no topic argument and covers every topic, which is why m4 from "u" is
    // expected beside m1. The result is sorted because the test does not fix the order of this
    // select.
    auto expired = ids(topic_messages_expired_ids_select_sql(d(), 5, 100));
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, (std::vector<std::string>{"m1", "m4"}));  // expiry equal to now is expired; none without one
    auto upto = ids(topic_messages_ids_upto_select_sql(d(), "t", "m2", 100));
    std::sort(upto.begin(), upto.end());
    EXPECT_EQ(upto, (std::vector<std::string>{"m1", "m2"}));  // the bound id itself is included
    // Compared without sorting, so here the order is part of the contract: the limit of 2 must
    // drop m3, not just any one of the three messages in "t".
    EXPECT_EQ(ids(topic_messages_oldest_ids_select_sql(d(), "t", 2)), (std::vector<std::string>{"m1", "m2"}));

    deliver("a", "m1", true, 0);
    deliver("b", "m1", true, 0);
    deliver("a", "m2", true, 0);
    deliver("b", "m3", false, 0);  // unacknowledged: not counted
    struct Case {
        std::vector<std::string> ids;
        std::vector<MessageAckCount> expected;
    };
    // Covers an empty id list, a single id and several. An id with no acknowledged delivery gets
    // no row at all rather than a count of 0: m3 has only an open delivery and "nope" has none, so
    // four ids give two rows. Callers must treat a missing id as zero.
    for (const auto& c : std::vector<Case>{{{}, {}},
                                           {{"m1"}, {{"m1", 2}}},
                                           {{"m1", "m2", "m3", "nope"}, {{"m1", 2}, {"m2", 1}}}}) {
        auto counts = db_->rows(topic_deliveries_message_counts_select_sql(d(), "t", c.ids), read_message_ack_count);
        std::sort(counts.begin(), counts.end(), [](auto& x, auto& y) { return x.message_id < y.message_id; });
        EXPECT_EQ(counts, c.expected) << c.ids.size() << " ids";
    }
    // Four delivery rows (a-m1, b-m1, a-m2, b-m3) collapse into two pairs, and acknowledgement
    // plays no part: b would be listed for its open delivery of m3 too.
    auto pairs = db_->rows(topic_deliveries_subscriptions_select_sql(d()), read_subscription_key);
    EXPECT_EQ(pairs.size(), 2u);  // (t, a) and (t, b), each once
}

TEST_P(StmtCoordBehaviour, SubscriptionReRegistrationKeepsActiveCreatedAndCursor) {
    NewSubscriptionRow sub{.topic = "t", .subscription_name = "b", .task_name = "task", .queue = "q",
                           .owner_worker_id = "w1", .created_at = 5, .priority = 3, .mode = "log"};
    db_->run(topic_subscriptions_upsert_row_sql(d(), sub));
    // The expected list has one empty element, which differs from an empty list: the subscription
    // exists but has no cursor yet.
    EXPECT_EQ(db_->rows(topic_subscriptions_cursor_select_sql(d(), "t", "b"), read_cursor_only),
              (std::vector<std::optional<std::string>>{std::nullopt}));  // a row holding NULL: never set
    // Changes the two columns that a registration must leave alone, so that the next upsert would
    // visibly undo them if it wrote them.
    Update deactivate{.table = "topic_subscriptions",
                      .assignments = {set(topic_subscriptions::active, boolean(false)),
                                      set(topic_subscriptions::cursor, text("m9"))},
                      .where = topic_subscriptions_key_eq("t", "b")};
    db_->run(render(d(), deactivate));

    // Registers the same key with a new queue, no owner, no priority and a later created_at. Of
    // these, the queue and the two absent values must reach the stored row, while created_at must
    // stay 5.
    NewSubscriptionRow again = sub;
    again.owner_worker_id.reset();
    again.priority.reset();
    again.created_at = 99;
    again.queue = "q2";
    db_->run(topic_subscriptions_upsert_row_sql(d(), again));
    // Shares created_at 5 with b but is inserted after it, so that the later ordering check can
    // tell sorting by name from insertion order.
    NewSubscriptionRow other{.topic = "t", .subscription_name = "a", .task_name = "task", .queue = "q",
                             .created_at = 5, .mode = "fanout"};
    db_->run(topic_subscriptions_upsert_row_sql(d(), other));

    EXPECT_EQ(db_->rows(topic_subscriptions_all_select_sql(d()), read_topic_subscription_row).size(), 2u);
    // b is inactive at this point and is still returned with its cursor, so this select filters on
    // the mode and not on active. The fanout subscription a is left out.
    auto stored = db_->rows(topic_subscriptions_cursors_by_mode_select_sql(d()), read_subscription_cursor);
    EXPECT_EQ(stored, (std::vector<SubscriptionCursor>{{"t", "b", "m9"}}));
    // Only the active one, and fanout subscriptions have no log lookups.
    auto active = db_->rows(topic_subscriptions_active_by_topic_select_sql(d(), "t"), read_topic_subscription_row);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].subscription.subscription_name, "a");
    EXPECT_TRUE(ids(topic_subscriptions_mode_check_select_sql(d(), "t", "a")).empty());
    // The mode check also ignores the active flag: b answers although it is switched off.
    EXPECT_EQ(ids(topic_subscriptions_mode_check_select_sql(d(), "t", "b")), (std::vector<std::string>{"b"}));

    // Re-activate b: both active, equal created_at, ordered by name; b kept created_at 5 and its cursor.
    Update activate{.table = "topic_subscriptions", .assignments = {set(topic_subscriptions::active, boolean(true))},
                    .where = topic_subscriptions_key_eq("t", "b")};
    db_->run(render(d(), activate));
    active = db_->rows(topic_subscriptions_active_by_topic_select_sql(d(), "t"), read_topic_subscription_row);
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].subscription.subscription_name, "a");
    // The full row expected for b: q2 comes from the second registration, created_at 5 from the
    // first, and m9 from the update in between.
    const TopicSubscriptionRow expected_b{
        NewSubscriptionRow{.topic = "t", .subscription_name = "b", .task_name = "task", .queue = "q2", .active = true,
                           .created_at = 5, .mode = "log"},
        "m9"};
    EXPECT_EQ(active[1], expected_b);  // owner and priority absent from the new registration became NULL
}

TEST_P(StmtCoordBehaviour, TopicRedeclarationKeepsCreatedAtAndClearsRetention) {
    db_->run(topics_upsert_row_sql(d(), TopicRow{"t", "log", 60000, 1}));
    // An absent retention is written as NULL over the stored 60000 on both databases. This differs
    // from the keyed rewrites tested further down, where PostgreSQL keeps a value that the new row
    // leaves out.
    db_->run(topics_upsert_row_sql(d(), TopicRow{"t", "log", std::nullopt, 2}));
    EXPECT_EQ(db_->rows(topics_by_name_select_sql(d(), "t"), read_topic_row),
              (std::vector<TopicRow>{{"t", "log", std::nullopt, 1}}));
    EXPECT_TRUE(db_->rows(topics_by_name_select_sql(d(), "nope"), read_topic_row).empty());
    EXPECT_EQ(db_->rows(topics_all_select_sql(d()), read_topic_row).size(), 1u);
}

TEST_P(StmtCoordBehaviour, WorkerHeartbeatCutoffSplitsStaleAndLive) {
    // Only the first element spells out std::pair; the list's element type is deduced from it, and
    // the other braces then convert to that type. The beats lie just below, on and just above the
    // cutoff of 100.
    for (auto [id, beat] : {std::pair{"old", 99}, {"edge", 100}, {"new", 101}})
        db_->run(workers_replace_row_sql(d(), WorkerRow{.worker_id = id, .last_heartbeat = beat, .queues = "q",
                                                         .status = "active", .threads = 1}));
    auto live = ids(workers_live_ids_select_sql(d(), 100));
    std::sort(live.begin(), live.end());
    // Stale means strictly below the cutoff, so 99 is stale and 100 is live. The two selects must
    // stay exact complements, or a worker on the boundary would be in both lists or in neither.
    EXPECT_EQ(ids(workers_stale_ids_select_sql(d(), 100)), (std::vector<std::string>{"old"}));
    EXPECT_EQ(live, (std::vector<std::string>{"edge", "new"}));
    // A cutoff below zero is compared like any other number and matches none of these heartbeats,
    // so no worker is reported stale.
    EXPECT_TRUE(ids(workers_stale_ids_select_sql(d(), -30000)).empty());
}

// A column the new row leaves absent keeps its value under the PostgreSQL upsert and falls back to
// its default under SQLite's REPLACE.
TEST_P(StmtCoordBehaviour, KeyedRewritesKeepOrResetAbsentColumnsByDialect) {
    WorkerRow w{.worker_id = "w", .last_heartbeat = 1, .queues = "q", .status = "active", .threads = 2,
                .hostname = "h1", .pid = 7};
    db_->run(workers_replace_row_sql(d(), w));
    // Only hostname is dropped for the second write. The changed heartbeat proves that the second
    // write took effect, so a surviving "h1" on PostgreSQL cannot be mistaken for a write that did
    // nothing.
    w.hostname.reset();
    w.last_heartbeat = 2;
    db_->run(workers_replace_row_sql(d(), w));
    auto workers = db_->rows(workers_all_select_sql(d()), read_worker_row);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers[0].last_heartbeat, 2);
    EXPECT_EQ(workers[0].hostname, pg() ? std::optional<std::string>("h1") : std::nullopt);

    CircuitBreakerState b;
    b.task_name = "t";
    b.half_open_at = 5;
    b.half_open_success_rate = 0.25;
    db_->run(circuit_breakers_replace_row_sql(d(), b));
    b.half_open_at.reset();
    b.state = CircuitBreakerState::kOpen;
    db_->run(circuit_breakers_replace_row_sql(d(), b));
    auto breakers = db_->rows(circuit_breakers_by_task_select_sql(d(), "t"), read_circuit_breaker_row);
    ASSERT_EQ(breakers.size(), 1u);
    // Starts from the second state as written and patches the single column that differs:
    // PostgreSQL still holds half_open_at 5 from the first write. The whole-row comparison then
    // covers the other columns on both databases.
    CircuitBreakerState expected = b;
    if (pg()) expected.half_open_at = 5;
    EXPECT_EQ(breakers[0], expected);
    EXPECT_TRUE(db_->rows(circuit_breakers_by_task_select_sql(d(), "never"), read_circuit_breaker_row).empty());

    PeriodicEntry p{.name = "p", .task_name = "t", .cron_expr = "* * * * * *", .queue = "q", .enabled = true,
                    .next_run = 10, .timezone = "Europe/Paris"};
    db_->run(periodic_tasks_replace_row_sql(d(), p));
    // Sets last_run directly, since the entry p carries no value for it. There is no where clause,
    // which is fine while the table holds this one row. The next rewrite loses the 9 on SQLite and
    // keeps it on PostgreSQL.
    Update ran{.table = "periodic_tasks", .assignments = {set(periodic_tasks::last_run, int8(9))}};
    db_->run(render(d(), ran));
    p.timezone.reset();
    db_->run(periodic_tasks_replace_row_sql(d(), p));
    auto periodic = db_->rows(periodic_tasks_due_select_sql(d(), 10), read_periodic_task_row);
    // With a single enabled entry that is due, the full list and the due list must be the same
    // rows, so both selects are checked through one reader.
    EXPECT_EQ(db_->rows(periodic_tasks_all_select_sql(d()), read_periodic_task_row), periodic);
    ASSERT_EQ(periodic.size(), 1u);  // next_run equal to the scan time is due
    EXPECT_EQ(periodic[0].last_run, pg() ? std::optional<std::int64_t>(9) : std::nullopt);
    EXPECT_EQ(periodic[0].timezone, pg() ? std::optional<std::string>("Europe/Paris") : std::nullopt);
    // At 9 the entry with next_run 10 is not due yet, which together with the scan at 10 pins the
    // boundary from both sides.
    EXPECT_TRUE(db_->rows(periodic_tasks_due_select_sql(d(), 9), read_periodic_task_row).empty());
    // A disabled entry stays out of the due list however far the scan time has passed its
    // next_run.
    p.enabled = false;
    db_->run(periodic_tasks_replace_row_sql(d(), p));
    EXPECT_TRUE(db_->rows(periodic_tasks_due_select_sql(d(), 1'000'000), read_periodic_task_row).empty());
}

TEST_P(StmtCoordBehaviour, PausesSettingsAndLocks) {
    // Empty tables read as empty lists.
    EXPECT_TRUE(ids(queue_state_paused_queues_select_sql(d())).empty());
    EXPECT_TRUE(db_->rows(circuit_breakers_all_select_sql(d()), read_circuit_breaker_row).empty());
    EXPECT_TRUE(db_->rows(workers_all_select_sql(d()), read_worker_row).empty());
    db_->run(queue_state_replace_row_sql(d(), QueueStateRow{"q", true, 1}));
    // Pausing a paused queue again must rewrite its row; a second row would list "q" twice.
    db_->run(queue_state_replace_row_sql(d(), QueueStateRow{"q", true, 2}));
    EXPECT_EQ(ids(queue_state_paused_queues_select_sql(d())), (std::vector<std::string>{"q"}));

    // run() gives the number of affected rows, which is how a caller of the insert-if-absent
    // statement learns the outcome: 0 when the key exists and its value stays, 1 when the row was
    // added. The read below confirms that v3 did not replace v2.
    EXPECT_EQ(db_->run(dashboard_settings_upsert_row_sql(d(), SettingRow{"k", "v1", 1})), 1);
    db_->run(dashboard_settings_upsert_row_sql(d(), SettingRow{"k", "v2", 2}));
    EXPECT_EQ(db_->run(dashboard_settings_insert_if_absent_sql(d(), SettingRow{"k", "v3", 3})), 0);
    EXPECT_EQ(db_->run(dashboard_settings_insert_if_absent_sql(d(), SettingRow{"new", "x", 3})), 1);
    EXPECT_EQ(db_->rows(dashboard_settings_by_key_select_sql(d(), "k"), read_setting_row),
              (std::vector<SettingRow>{{"k", "v2", 2}}));
    EXPECT_EQ(db_->rows(dashboard_settings_all_select_sql(d()), read_setting_row).size(), 2u);

    db_->run(distributed_locks_acquire_row_sql(d(), DistributedLockRow{"l", "a", 1, 10}));
    // Owner b asks at 10, the very time at which a's lock ends. Even then PostgreSQL leaves a's
    // row in place.
    db_->run(distributed_locks_acquire_row_sql(d(), DistributedLockRow{"l", "b", 10, 20}));
    // PostgreSQL never changes an existing lock row; SQLite replaces it (its caller checked expiry).
    EXPECT_EQ(db_->rows(distributed_locks_by_name_select_sql(d(), "l"), read_distributed_lock_row),
              (std::vector<DistributedLockRow>{pg() ? DistributedLockRow{"l", "a", 1, 10} : DistributedLockRow{"l", "b", 10, 20}}));
    EXPECT_TRUE(db_->rows(distributed_locks_by_name_select_sql(d(), "none"), read_distributed_lock_row).empty());
}

// The bucket write-back creates a missing bucket and overwrites all five columns of an existing one.
TEST_P(StmtCoordBehaviour, RateLimitWriteBackCreatesAndOverwritesTheBucket) {
    // Reads the whole table without a key filter, so the comparison below would also catch a
    // second row for the same bucket. It is rendered for either dialect, whereas the by-key select
    // is run only on SQLite here.
    const auto read = [&] {
        Select s{.table = "rate_limits", .items = columns(rate_limits_row_columns_sql)};
        return db_->rows(render(d(), s), read_rate_limit_row);
    };
    if (!pg()) {
        EXPECT_TRUE(db_->rows(rate_limits_by_key_select_sql_sqlite("queue:q"), read_rate_limit_row).empty());
    }
    db_->run(rate_limits_replace_row_sql(d(), RateLimitRow{"queue:q", 9, 10, 0.5, 1}));
    // The tokens drop from 9 to 8.25 and the refill time moves from 1 to 2. Values such as 8.25
    // and 0.5 are exact in binary floating point, so plain equality is reliable after the round
    // trip.
    db_->run(rate_limits_replace_row_sql(d(), RateLimitRow{"queue:q", 8.25, 10, 0.5, 2}));
    EXPECT_EQ(read(), (std::vector<RateLimitRow>{{"queue:q", 8.25, 10, 0.5, 2}}));
    if (!pg()) {
        EXPECT_EQ(db_->rows(rate_limits_by_key_select_sql_sqlite("queue:q"), read_rate_limit_row), read());
    }
}

// Lock rows and buckets are read by column name: the columns may come in any order, and a result
// without one of them does not read.
TEST_P(StmtCoordBehaviour, LockAndBucketRowsAreReadByColumnName) {
    db_->run(distributed_locks_acquire_row_sql(d(), DistributedLockRow{"l", "a", 1, 10}));
    db_->run(rate_limits_replace_row_sql(d(), RateLimitRow{"queue:q", 8.25, 10, 0.5, 2}));
    // Wraps literal SQL as a whole statement, because the builders offer no way here to ask for a
    // shuffled or shortened column list.
    const auto raw = [](std::string text) { return Statement{std::move(text), {}, false}; };
    // The columns come in reverse of the order in the row struct. A reader going by position would
    // take expires_at for the lock name.
    EXPECT_EQ(db_->rows(raw("SELECT expires_at, acquired_at, owner_id, lock_name FROM distributed_locks"),
                        read_distributed_lock_row),
              (std::vector<DistributedLockRow>{{"l", "a", 1, 10}}));
    EXPECT_EQ(db_->rows(raw("SELECT last_refill, refill_rate, max_tokens, tokens, key FROM rate_limits"),
                        read_rate_limit_row),
              (std::vector<RateLimitRow>{{"queue:q", 8.25, 10, 0.5, 2}}));
    auto rows = db_->query(raw("SELECT lock_name, owner_id, acquired_at FROM distributed_locks"));
    ASSERT_TRUE(rows && rows->size() == 1u);
    // Calls the reader directly on the raw row, because the error it returns is what is being
    // checked.
    auto missing = read_distributed_lock_row(rows->at(0));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "storage error: error decoding column expires_at: not in the result");
}

TEST_P(StmtCoordBehaviour, SecondClaimOfAJobIsRefusedOrSkipped) {
    const ExecutionClaimRow first{"j1", "w", 1, 5};
    db_->run(execution_claims_insert_row_sql(d(), first));
    // SQLite has only the plain insert to test, so its run ends here. The statements below take no
    // dialect argument and are run on PostgreSQL alone.
    if (!pg()) {
        auto again = db_->execute(execution_claims_insert_row_sql(d(), ExecutionClaimRow{"j1", "x", 2, 6}));
        EXPECT_FALSE(again);  // the unique violation is the "already claimed" answer
        return;
    }
    // Zero affected rows is the refusal: j1 already belongs to w, and no error is raised.
    EXPECT_EQ(db_->run(execution_claims_insert_if_absent_sql(ExecutionClaimRow{"j1", "x", 2, 6})), 0);
    const ExecutionClaimRow batch[] = {{"j1", "y", 3, 7}, {"j2", "y", 3, 8}, {"j3", "y", 3, std::nullopt}};
    // The batch returns just the rows it inserted, so a job missing from the answer is one that
    // was already claimed. Of j1, j2 and j3, only j2 and j3 come back, each with its last value,
    // including the absent one of j3.
    auto claimed = db_->rows(execution_claims_batch_insert_returning_sql(batch), read_claimed_job);
    std::sort(claimed.begin(), claimed.end(), [](auto& a, auto& b) { return a.job_id < b.job_id; });
    EXPECT_EQ(claimed, (std::vector<ClaimedJob>{{"j2", 8}, {"j3", std::nullopt}}));
    // An empty batch must still produce a statement the database accepts, one that yields no rows,
    // so callers need no special case.
    EXPECT_TRUE(db_->rows(execution_claims_batch_insert_returning_sql({}), read_claimed_job).empty());

    Job a;
    a.id = "a";
    a.queue = "q";
    a.task_name = "t";
    Job b = a;
    b.id = "b";
    b.namespace_ = "ns";
    // One row leaves the two extra arguments absent and the other fills them and the namespace, so
    // a single multi-row insert has to cope with both.
    const NewJobRow rows[] = {NewJobRow::from_job(a, std::nullopt, std::nullopt), NewJobRow::from_job(b, "t", "s")};
    EXPECT_EQ(db_->run(jobs_insert_or_empty_select_sql(rows)), 2);
    EXPECT_EQ(db_->run(jobs_insert_or_empty_select_sql({})), 0);
}

// Runs every TEST_P above once per dialect. The lambda gives readable test name suffixes, where
// gtest would otherwise use the index of the value; gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Dialects, StmtCoordBehaviour, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return info.param == Dialect::Sqlite ? "sqlite" : "postgres"; });

// The row readers refuse rows of the wrong width, a NULL where a value is required and text that is
// not UTF-8, on rows read back from a real database.
TEST(StmtCoordRowReaders, RefuseMalformedRows) {
    auto db = MigratedDb::open(Dialect::Sqlite);
    ASSERT_TRUE(db);
    db->run(topics_upsert_row_sql(Dialect::Sqlite, TopicRow{"t", "log", std::nullopt, 1}));
    // The name ends in the byte 0xff, which never occurs in valid UTF-8. SQLite stores text
    // without checking it, so the fault reaches the reader, whereas a UTF-8 PostgreSQL database
    // would reject the insert.
    db->run(topics_upsert_row_sql(Dialect::Sqlite, TopicRow{std::string("bad\xff", 4), "log", std::nullopt, 1}));
    struct Case {
        std::string name;
        std::vector<Expr> items;
        std::string error;
    };
    // The first case cuts the column list to three, the second puts NULL in the second place,
    // where the stored rows hold "log", and the third selects the normal columns and relies on the
    // stored bad name.
    const std::vector<Case> cases = {
        {"narrow", columns(std::span(topics_row_columns_sql).first(3)), "row has 3 columns, expected 4"},
        {"null", {col(topics::name), raw("NULL"), col(topics::retention_ms), col(topics::created_at)}, "unexpected NULL"},
        {"utf8", columns(topics_row_columns_sql), "invalid utf-8"},
    };
    for (const auto& c : cases) {
        auto rows = db->query(render(Dialect::Sqlite, Select{.table = "topics", .items = c.items}));
        ASSERT_TRUE(rows) << c.name;
        // Each case has a row that shows its fault (the bad name row fails the NULL case earlier).
        bool seen = false;
        // Both stored rows come back in each case, but not both need to show the expected fault:
        // in the utf8 case the row "t" reads without error. One matching message is therefore
        // enough.
        for (const auto& row : *rows) {
            auto topic = read_topic_row(row);
            if (!topic && topic.error().message().find(c.error) != std::string::npos) seen = true;
        }
        EXPECT_TRUE(seen) << c.name;
    }
    // The same rows in the right shape: the well-formed one reads.
    auto good = db->query(topics_by_name_select_sql(Dialect::Sqlite, "t"));
    ASSERT_TRUE(good);
    ASSERT_EQ(good->size(), 1u);
    // Guards against a reader that refuses everything, which would otherwise satisfy part of the
    // checks above.
    EXPECT_TRUE(read_topic_row((*good)[0]));
}

}  // namespace
}  // namespace kestro::test
