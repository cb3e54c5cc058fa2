// Task logs, metrics, replay history and periodic tasks.
#include <thread>

#include "core/util/clock.hpp"
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

using HistoryTest = StoreSuite;

// Logs are ordered by the millisecond they were written in: one written after this returns sorts after
// every earlier one, however fast the store answers.
void next_millisecond() {
    // The loop spins until the clock has moved past the starting reading. If it reads 1000 on
    // entry, the function returns at 1001 or later, so logs written on either side of the call
    // cannot share a millisecond.
    const std::int64_t written = now_ms();
    while (now_ms() <= written) std::this_thread::yield();
}

TEST_P(HistoryTest, TaskLogsByJobAndByQuery) {
    ok(store->write_task_log("j", "t", "INFO", "one", std::nullopt, std::nullopt));
    next_millisecond();
    ok(store->write_task_log("j", "t", "ERROR", "two", "{\"x\":1}", "ns"));
    next_millisecond();
    ok(store->write_task_log("k", "u", "INFO", "three", std::nullopt, std::nullopt));
    // Without a namespace argument nothing is filtered out, so the row written under "ns" is
    // counted along with the plain one.
    auto all = ok(store->get_task_logs("j", std::nullopt));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].message, "one");
    EXPECT_FALSE(all[0].extra);
    EXPECT_EQ(ok(store->get_task_logs("j", "ns")).size(), 1u);

    const auto since = all[0].logged_at;
    // The lower bound is inclusive. It equals the stamp of "one" itself, so that row counts and
    // the total is 3, not 2.
    EXPECT_EQ(ok(store->query_task_logs(std::nullopt, std::nullopt, since, 10, std::nullopt)).size(), 3u);
    // A limit of 0 means no rows, not an unlimited query.
    EXPECT_TRUE(ok(store->query_task_logs(std::nullopt, std::nullopt, since, 0, std::nullopt)).empty());
    EXPECT_EQ(ok(store->query_task_logs("t", "ERROR", since, 10, std::nullopt)).size(), 1u);
    // Both "one" and "three" are INFO, so the limit of 1 shows the order: query_task_logs returns
    // the newest first, while get_task_logs above put the oldest first.
    auto newest = ok(store->query_task_logs(std::nullopt, "INFO", 0, 1, std::nullopt));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].message, "three");
}

TEST_P(HistoryTest, MetricsAndReplays) {
    ok(store->record_metric("t", "j", 100, std::nullopt, true, std::nullopt));
    ok(store->record_metric("t", "k", 200, 64, false, "ns"));
    ok(store->record_metric("u", "l", 300, 1, true, std::nullopt));
    auto metrics = ok(store->get_metrics("t", 0, std::nullopt));
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(ok(store->get_metrics(std::nullopt, 0, "ns")).size(), 1u);
    // The bound is the row's own stamp, so at least that row must come back. The other rows may
    // carry the same or a later millisecond, so no exact count is expected.
    EXPECT_GE(ok(store->get_metrics(std::nullopt, metrics.front().recorded_at, std::nullopt)).size(), 1u);
    EXPECT_TRUE(ok(store->get_metrics(std::nullopt, INT64_MAX, std::nullopt)).empty());

    ok(store->record_replay("orig", "r1", Bytes{1}, std::nullopt, std::nullopt, "bad"));
    ok(store->record_replay("orig", "r2", std::nullopt, Bytes{2}, std::nullopt, std::nullopt));
    // Both replays may be recorded within one millisecond, which would leave their order open.
    // Moving r1 back to time 1 makes r2 strictly newer, and so first in the list.
    sql("UPDATE replay_history SET replayed_at = 1 WHERE replay_job_id = 'r1'");
    auto replays = ok(store->get_replay_history("orig"));
    ASSERT_EQ(replays.size(), 2u);
    EXPECT_EQ(replays[0].replay_job_id, "r2");
    EXPECT_EQ(replays[1].original_result, Bytes{1});
    EXPECT_EQ(replays[1].replay_error, "bad");
}

TEST_P(HistoryTest, PeriodicTasks) {
    PeriodicEntry e{"nightly", "task", "0 0 0 * * *", Bytes{1}, std::nullopt, "q", true, std::nullopt, 500, "UTC"};
    ok(store->register_periodic(e));
    // The arguments are the last run and the next due time. Due checks now go by 600: nothing is
    // due at 599, and the entry is due at exactly 600.
    ok(store->update_periodic_schedule("nightly", 400, 600));
    EXPECT_EQ(ok(store->list_periodic())[0].last_run, 400);
    EXPECT_TRUE(ok(store->due_periodic_tasks(599)).empty());
    EXPECT_EQ(ok(store->due_periodic_tasks(600)).size(), 1u);

    e.enabled = false;
    // A re-registration replaces the row: SQLite clears last_run, PostgreSQL's upsert keeps it.
    ok(store->register_periodic(e));
    auto listed = ok(store->list_periodic());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].last_run, is_pg() ? std::optional<std::int64_t>(400) : std::nullopt);
    // With the largest possible time any schedule has passed, so only the disabled flag can keep
    // the entry out.
    EXPECT_TRUE(ok(store->due_periodic_tasks(INT64_MAX)).empty());
    // The result tells whether an entry of that name existed; delete_periodic below answers in the
    // same way.
    EXPECT_TRUE(ok(store->set_periodic_enabled("nightly", true)));
    EXPECT_FALSE(ok(store->set_periodic_enabled("missing", true)));
    EXPECT_TRUE(ok(store->delete_periodic("nightly")));
    EXPECT_FALSE(ok(store->delete_periodic("nightly")));
    // Rescheduling an entry that is already deleted is accepted without an error.
    ok(store->update_periodic_schedule("nightly", 1, 2));
}

// The raw UPDATE on replay_history and the two-way is_pg() choice for last_run both rely on the
// suite running on these two stores alone.
KESTRO_ON_STORES(HistoryTest, Sqlite, Postgres);

}  // namespace
}  // namespace kestro::test
