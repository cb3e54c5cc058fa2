// PostgreSQL fails one transaction of a cycle that waits on itself ("deadlock detected"); the worker's
// take and its batch completion meet in such cycles (a take still waits on a job it read as Pending that
// was taken and is being ended since, while it keeps the lock of another one). A take or a completion
// failed that way was rolled back whole and runs again. A second session closes the cycle here: it holds
// a row the store's transaction then waits for, and asks for a SHARE lock of the jobs table, which that
// transaction's writes keep out. Its own deadlock check waits a minute, so the store's transaction,
// waiting first, is the one failed; the table lock, granted as the failed transaction goes, holds the
// next attempt back until the session ends rather than into the same cycle again.
#include <thread>

#include <fmt/format.h>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

class DeadlockVictimSuite : public PgSessionSuite {
protected:
    std::string table(const char* name) const { return postgres::quote_pg_identifier(schema_) + "." + name; }

    // A session whose own deadlock check comes long after the store's, inside a transaction.
    postgres::PgConnection holder() {
        postgres::PgConnection c = connect();
        EXPECT_TRUE(c.execute_raw("SET deadlock_timeout = '60s'"));
        EXPECT_TRUE(c.begin());
        return c;
    }

    // Once the store's transaction waits for the holder, the holder waits for it.
    void close_cycle(postgres::PgConnection& holder, const std::vector<std::int64_t>& holder_pid) {
        ASSERT_TRUE(eventually([&] { return blocked_by(holder_pid).size() == 1; }));
        ASSERT_TRUE(holder.execute_raw(fmt::format("LOCK TABLE {} IN SHARE MODE", table("jobs"))));
    }
};
KESTRO_ON_STORES(DeadlockVictimSuite, Postgres);

// The completion waits for the second job's row, which the holder locked.
TEST_P(DeadlockVictimSuite, ABatchCompletionFailedAsADeadlockVictimRunsAgain) {
    enqueue();
    enqueue();
    auto batch = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 2, {}, "w"));
    ASSERT_EQ(batch.jobs.size(), 2u);
    std::vector<BatchCompletion> ends;
    for (const auto& job : batch.jobs)
        ends.push_back(BatchCompletion{.job_id = job.id,
                                       .task_name = job.task_name,
                                       .result = Bytes{7},
                                       .wall_time_ns = 1,
                                       .fence = EndingFence{job.retry_count, "w"}});

    postgres::PgConnection session = holder();
    const auto holder_pid = pids(session, "SELECT pg_backend_pid()");
    ASSERT_TRUE(session.execute_raw(
        fmt::format("SELECT 1 FROM {} WHERE id = '{}' FOR UPDATE", table("jobs"), batch.jobs[1].id)));
    std::optional<Result<std::vector<bool>>> done;
    std::thread completing([&] { done = store->complete_batch(ends, std::nullopt); });
    close_cycle(session, holder_pid);
    ASSERT_TRUE(session.commit());
    completing.join();

    ASSERT_TRUE(*done) << done->error().message();
    EXPECT_EQ(**done, (std::vector<bool>{true, true}));
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM archived_jobs WHERE status = 2 AND result = '\\x07'::bytea"), 2);
}

// The holder inserted a claim of the job, uncommitted: the take that starts the job waits on it to write
// its own claim.
TEST_P(DeadlockVictimSuite, ATakeFailedAsADeadlockVictimRunsAgain) {
    const Job job = enqueue();
    postgres::PgConnection session = holder();
    const auto holder_pid = pids(session, "SELECT pg_backend_pid()");
    ASSERT_TRUE(session.execute_raw(fmt::format(
        "INSERT INTO {} (job_id, worker_id, claimed_at) VALUES ('{}', 'other', 0)", table("execution_claims"), job.id)));
    std::optional<Result<ClaimedBatch>> taken;
    std::thread taking([&] { taken = store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 1, {}, "w"); });
    close_cycle(session, holder_pid);
    ASSERT_TRUE(session.rollback());
    taking.join();

    ASSERT_TRUE(*taken) << taken->error().message();
    ASSERT_EQ((*taken)->jobs.size(), 1u);
    EXPECT_EQ((*taken)->jobs[0].id, job.id);
    ASSERT_EQ((*taken)->epochs.size(), 1u);
    ASSERT_TRUE((*taken)->epochs[0].has_value());
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job.id)), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM execution_claims WHERE worker_id = 'w' AND epoch = {}",
                                 *(*taken)->epochs[0])),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims"), 1);
}

}  // namespace
}  // namespace kestro::test
