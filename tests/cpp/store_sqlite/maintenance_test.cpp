// Dead letters, detection sweeps and retention purges (the bulk endings are in the store suite).
#include <mutex>

#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

using Ns = std::optional<std::string>;

// The fixed payload bytes {4, 2} are compared again after a dead-letter retry, so changing them
// here breaks RetryDeadRebuildsTheJobAndCountsTheRetry.
NewJob job_in(const std::string& queue, Ns ns = std::nullopt, std::string task = "task") {
    NewJob j;
    j.task_name = std::move(task);
    j.queue = queue;
    j.payload = {4, 2};
    j.timeout_ms = 60'000;
    j.namespace_ = std::move(ns);
    return j;
}

// Captures warning lines for the duration of a test.
struct LogCapture {
    LogCapture() {
        log::set_max_level(log::Level::Warn);
        // The sink holds a pointer to this object, so a LogCapture has to stay where it was built
        // until its destructor runs.
        previous = log::set_sink([this](const log::Record& r) {
            std::lock_guard lock(mutex);
            lines.emplace_back(std::string(r.target) + " " + std::string(r.message));
        });
    }
    // The destructor body runs before the members are destroyed, so the sink is swapped out while
    // the mutex and the lines it uses still exist.
    ~LogCapture() { log::set_sink(previous); }
    // Hands over the lines and leaves the list empty, so each call sees only what was logged since
    // the one before.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    log::Sink previous;
    std::mutex mutex;
    std::vector<std::string> lines;
};

class MaintenanceTest : public StoreTest {
protected:
    // Takes a job through enqueue, dequeue and dead-lettering. It buries whatever the dequeue
    // returns, so no other job may be pending in the same queue and namespace. The returned Job is
    // the snapshot from enqueue, not the running one.
    Job dead_job(NewJob j) {
        Job job = ok(facade->enqueue(std::move(j)));
        auto running = ok(facade->dequeue({job.queue}, now_ms(), job.namespace_, {}));
        EXPECT_TRUE(running);
        ok(facade->move_to_dead_letter(*running, "boom", std::nullopt, false));
        return job;
    }
    std::int64_t count(const std::string& table, const std::string& where = "1=1") {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
};

TEST_F(MaintenanceTest, RetryDeadRebuildsTheJobAndCountsTheRetry) {
    NewJob j = job_in("q", "ns");
    // The keys are deliberately out of sorted order, and an origin id is already present: the
    // retry must keep "root" rather than put the dead job's own id there.
    j.metadata = R"({"b":1,"__origin_job_id":"root"})";
    j.priority = 3;
    Job original = dead_job(j);
    auto letters = ok(facade->dead_letters(10, 0, "ns"));
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_TRUE(ok(facade->dead_letters(10, 0, "other")).empty());
    // For a listing, no namespace means no filter: the letter from "ns" shows up.
    EXPECT_EQ(ok(facade->dead_letters(10, 0, std::nullopt)).size(), 1u);

    // Another namespace can neither see nor retry it.
    auto refused = facade->retry_dead(letters[0].id, "other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "job not found: " + letters[0].id);

    const std::string id = ok(facade->retry_dead(letters[0].id, "ns"));
    EXPECT_NE(id, original.id);
    auto job = ok(facade->get_job(id, "ns"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Pending);
    EXPECT_EQ(job->priority, 3);
    EXPECT_EQ(job->payload, (Bytes{4, 2}));
    // The retry adds its count to the metadata and writes the keys in sorted order, so this
    // compares exact text.
    EXPECT_EQ(job->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":"root","b":1})");
    EXPECT_EQ(count("dead_letter"), 0);
    // A successful retry consumes the letter, so the same id cannot be retried twice.
    EXPECT_FALSE(facade->retry_dead(letters[0].id, "ns"));

    // Dead again: the entry carries the count forward.
    auto running = ok(facade->dequeue({"q"}, now_ms(), "ns", {}));
    ok(facade->move_to_dead_letter(*running, "boom", "retry_budget_exhausted", false));
    auto again = ok(facade->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].dlq_retry_count, 1);
    EXPECT_EQ(again[0].origin_job_id, "root");
    // The entry's metadata is the text given to move_to_dead_letter; the count and the origin
    // above were lifted out of the job's own metadata.
    EXPECT_EQ(again[0].metadata, "retry_budget_exhausted");
}

TEST_F(MaintenanceTest, DeadLetterListingsAndPurges) {
    for (int i = 0; i < 3; ++i) dead_job(job_in("q", std::nullopt, "a"));
    dead_job(job_in("q", "ns", "a"));
    dead_job(job_in("q", std::nullopt, "b"));
    // Letters made in the same millisecond would tie; adding the rowid gives each its own time, so
    // the strict order checked below holds.
    sql("UPDATE dead_letter SET failed_at = 1000 + rowid");

    auto page1 = ok(facade->dead_letters_after(2, std::nullopt, std::nullopt));
    ASSERT_EQ(page1.size(), 2u);
    EXPECT_GT(page1[0].failed_at, page1[1].failed_at);
    // The cursor is the time and id of the last row seen. Five letters less the two on the first
    // page leave three, with no row repeated.
    auto page2 = ok(facade->dead_letters_after(10, KeysetCursor{page1[1].failed_at, page1[1].id}, std::nullopt));
    EXPECT_EQ(page2.size(), 3u);
    EXPECT_TRUE(ok(facade->dead_letters_after(0, std::nullopt, std::nullopt)).empty());
    // A negative offset counts as zero: all four "a" letters come back, the namespaced one
    // included.
    EXPECT_EQ(ok(facade->dead_letters_by_task("a", 10, -5, std::nullopt)).size(), 4u);
    EXPECT_EQ(ok(facade->dead_letters_by_task("a", 10, 0, "ns")).size(), 1u);

    EXPECT_EQ(ok(facade->purge_dead_by_task("a", "ns")), 1u);  // the namespaced queue takes only its own
    EXPECT_EQ(ok(facade->purge_dead_by_task("a", std::nullopt)), 3u);
    auto last = ok(facade->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(last.size(), 1u);
    // A wrong namespace or an id already gone gives false, not an error.
    EXPECT_FALSE(ok(facade->delete_dead(last[0].id, "ns")));
    EXPECT_TRUE(ok(facade->delete_dead(last[0].id, std::nullopt)));
    EXPECT_FALSE(ok(facade->delete_dead(last[0].id, std::nullopt)));
}

TEST_F(MaintenanceTest, AutoRetryCandidates) {
    dead_job(job_in("q"));
    dead_job(job_in("q", "ns"));
    dead_job(job_in("elsewhere"));
    // The earlier jobs have already left the queue, so this is the only one the next dequeue can
    // find there.
    Job shed_job = ok(facade->enqueue(job_in("q")));
    auto running = ok(facade->dequeue({"q"}, now_ms(), std::nullopt, {}));
    ok(facade->move_to_dead_letter(*running, "codel: shed", R"({"codel":true})", true));
    EXPECT_EQ(running->id, shed_job.id);

    // A cutoff one second ahead makes letters that died just now old enough to qualify.
    const std::int64_t later = now_ms() + 1000;
    auto plain = ok(facade->dlq_auto_retry_candidates(later, 1, std::nullopt, {"q"}, 50));
    ASSERT_EQ(plain.size(), 1u);  // not shed, not namespaced, in the listed queue
    EXPECT_EQ(ok(facade->dlq_auto_retry_candidates(later, 1, "ns", {"q"}, 50)).size(), 1u);
    // The retry count must be below the limit: 0 < 1 qualifies above, 0 < 0 does not.
    EXPECT_TRUE(ok(facade->dlq_auto_retry_candidates(later, 0, std::nullopt, {"q"}, 50)).empty());
    EXPECT_TRUE(ok(facade->dlq_auto_retry_candidates(0, 1, std::nullopt, {"q"}, 50)).empty());
}

TEST_F(MaintenanceTest, PurgeRunsInBatchesOfFiveHundred) {
    LogCapture logs;
    // Inserts ids e1 to en, all failed at 5. The ids restart on each call, so the previous rows
    // must be purged first.
    auto fill = [&](int n) {
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
            ") INSERT INTO job_errors (id, job_id, attempt, error, failed_at) SELECT 'e' || i, 'j', 0, 'x', 5 FROM n");
    };
    fill(500);
    EXPECT_EQ(ok(facade->purge_job_errors(5)), 0u);  // strictly before the cutoff
    EXPECT_EQ(ok(facade->purge_job_errors(6)), 500u);
    EXPECT_TRUE(logs.taken().empty());

    // One row more than a sweep may take: 200 batches of 500 are 100000, which leaves a single row
    // for the next call.
    fill(100'001);
    EXPECT_EQ(ok(facade->purge_job_errors(6)), 100'000u);
    EXPECT_EQ(logs.taken(), std::vector<std::string>{
                                "kestro_core::storage::sql_common::purge purge sweep stopped at the 200-batch cap "
                                "after 100000 rows; the backlog resumes next tick"});
    EXPECT_EQ(ok(facade->purge_job_errors(6)), 1u);
}

TEST_F(MaintenanceTest, RetentionPurgesAndTheirDryRun) {
    const std::int64_t now = now_ms();
    // Archived jobs: old without TTL, recent without TTL, own TTL elapsed, own TTL still running.
    sql("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, completed_at, "
        "result_ttl_ms) VALUES "
        "('old', 'q', 't', x'', 2, 1, 1, 10, NULL), ('new', 'q', 't', x'', 2, 1, 1, " + std::to_string(now) + ", NULL), "
        "('ttl-gone', 'q', 't', x'', 4, 1, 1, 10, 5), ('ttl-kept', 'q', 't', x'', 2, 1, 1, 10, 9000000000000)");
    sql("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e1', 'old', 0, 'x', 10)");
    sql("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('d1', 'x', 'old')");

    RetentionCutoffs cutoffs{.archived_jobs = 100, .job_errors = 100};
    // 'old' counts through the cutoff (10 < 100) and 'ttl-gone' through its own TTL (10 + 5 = 15,
    // long past). 'new' finished just now, and 'ttl-kept' expires far in the future.
    auto counts = ok(facade->retention_counts(cutoffs, now));
    EXPECT_EQ(counts.archived_jobs, 2);
    EXPECT_EQ(counts.job_errors, 1);
    EXPECT_EQ(counts.task_logs, 0);
    // Without cutoffs only a row's own TTL can expire it, which leaves 'ttl-gone'.
    EXPECT_EQ(ok(facade->retention_counts({}, now)).archived_jobs, 1);

    // The two purges together remove the two rows the dry run counted: first 'ttl-gone', then
    // 'old'.
    EXPECT_EQ(ok(facade->purge_completed_with_ttl(std::nullopt)), 1u);
    EXPECT_EQ(ok(facade->purge_completed_with_ttl(100)), 1u);
    EXPECT_EQ(count("archived_jobs"), 2);
    // The dependency row pointed at 'old' and went with it.
    EXPECT_EQ(count("job_dependencies"), 0);
    EXPECT_EQ(count("job_errors"), 1);  // the retention sweep leaves the error window to its own purge

    // The manual purge of completed jobs takes their history along.
    sql("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e2', 'new', 0, 'x', 10)");
    // The cutoff is now + 1 so that 'new', completed exactly at now, falls before it. 'ttl-kept'
    // goes too: this purge does not wait for a running TTL.
    EXPECT_EQ(ok(facade->purge_completed(now + 1)), 2u);
    EXPECT_EQ(count("job_errors", "job_id = 'new'"), 0);
}

}  // namespace
}  // namespace kestro::test
