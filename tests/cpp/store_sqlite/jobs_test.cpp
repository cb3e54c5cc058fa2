// Enqueue, endings and cascades on a real SQLite file (dequeue and claims: tests/cpp/store).
#include "core/storage/dead_letter_move.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"
#include "tests/cpp/support/job_in.hpp"

namespace kestro::test {
namespace {

using Ns = std::optional<std::string>;

// Shortcuts that unwrap each result, so a storage error fails the test at the call. dequeue takes
// from one queue only, which lets a test keep jobs apart by giving them different queue names.
class JobsTest : public StoreTest {
protected:
    Job enqueue(NewJob j) { return ok(facade->enqueue(std::move(j))); }
    std::optional<Job> dequeue(const std::string& queue, std::int64_t now, Ns ns = std::nullopt, LifoMap lifo = {}) {
        return ok(facade->dequeue({queue}, now, ns, lifo));
    }
    // Both arguments are pasted into the SQL as they stand, so a caller has to quote its own
    // string values. Reading the tables directly shows where a row really is, which find cannot
    // tell.
    std::int64_t count(const std::string& table, const std::string& where = "1=1") {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    // Answers for live and archived jobs alike, and gives an empty optional when the id is in
    // neither place.
    std::optional<Job> find(const std::string& id) { return ok(facade->get_job(id, std::nullopt)); }
};

TEST_F(JobsTest, EnqueueStoresTheJobAndItsDependencyRows) {
    Job a = enqueue(job_in("q"));
    EXPECT_EQ(a.status, JobStatus::Pending);
    EXPECT_FALSE(a.has_deps);
    EXPECT_EQ(a.id.size(), 36u);
    NewJob b = job_in("q");
    b.depends_on = {a.id};
    Job stored = enqueue(b);
    EXPECT_TRUE(stored.has_deps);
    EXPECT_EQ(ok(facade->get_dependencies(stored.id, std::nullopt)), std::vector<std::string>{a.id});
    // Compares the whole Job, so what enqueue returned must agree with what is read back in each
    // field that the comparison covers, has_deps among them.
    EXPECT_EQ(*find(stored.id), stored);
}

// Sets up one prerequisite of each kind first: `pending` ends up Running, `done` archived as
// Complete, `dead` archived as Dead, and other_ns is never taken from its queue. The later
// dequeues rely on jobs coming out in the order they went in, which the two id checks confirm.
TEST_F(JobsTest, PrerequisiteRules) {
    Job pending = enqueue(job_in("q"));
    Job done = enqueue(job_in("q"));
    Job dead = enqueue(job_in("q"));
    Job other_ns = enqueue(job_in("q", 0, "tenant"));
    ASSERT_TRUE(ok(facade->dequeue({"q"}, now_ms(), std::nullopt, {})));  // takes `pending`
    // Take the rest to Running, then finish two of them.
    auto d1 = *dequeue("q", now_ms());
    auto d2 = *dequeue("q", now_ms());
    ASSERT_EQ(d1.id, done.id);
    ASSERT_EQ(d2.id, dead.id);
    // No claim was taken for this job, so the fence carries only attempt 0 and there is no owner
    // or epoch to compare.
    ok(facade->complete_job(done.id, std::nullopt, EndingFence{0}, std::nullopt));
    ok(facade->move_to_dead_letter(d2, "boom", std::nullopt, false));

    struct Case {
        std::string name;
        std::string prerequisite;
        Ns ns;
        bool accepted;
    };
    // A prerequisite that has completed is accepted, since nothing is left to wait for, but a dead
    // one could never be satisfied. Namespaces must match exactly: the "tenant" job is refused to
    // a caller with no namespace and to one in "elsewhere", and accepted from "tenant".
    const Case cases[] = {
        {"live Running", pending.id, std::nullopt, true},
        {"archived Complete", done.id, std::nullopt, true},
        {"archived Dead", dead.id, std::nullopt, false},
        {"missing", "no-such-job", std::nullopt, false},
        {"other namespace", other_ns.id, std::nullopt, false},
        {"namespaced prerequisite, caller without", other_ns.id, "elsewhere", false},
        {"same namespace", other_ns.id, "tenant", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Counted anew for each case because every accepted job adds a row.
        const auto before = count("jobs");
        NewJob j = job_in("deps", 0, tc.ns);
        j.depends_on = {tc.prerequisite};
        auto r = facade->enqueue(j);
        EXPECT_EQ(r.has_value(), tc.accepted);
        if (!tc.accepted) {
            // All refusals share one text, so a caller cannot tell a job in another namespace from
            // one that does not exist.
            EXPECT_EQ(r.error().message(), "dependency not found: dependency not found or already dead/cancelled");
            EXPECT_EQ(count("jobs"), before);
        }
    }
}

TEST_F(JobsTest, BatchIsAllOrNothing) {
    std::vector<NewJob> batch;
    for (int i = 0; i < 120; ++i) batch.push_back(job_in("b"));
    auto jobs = ok(facade->enqueue_batch(batch));
    ASSERT_EQ(jobs.size(), 120u);
    // Ids must rise strictly within a batch, so sorting by id gives the order in which the jobs
    // were passed in.
    for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_LT(jobs[i - 1].id, jobs[i].id);
    EXPECT_EQ(count("jobs"), 120);

    // Only the last of the 120 jobs is bad. The 119 valid ones ahead of it must not be stored
    // either, so the count stays at 120 instead of rising to 239.
    batch.back().depends_on = {"missing"};
    auto refused = facade->enqueue_batch(batch);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<QueueError::DependencyNotFound>());
    EXPECT_EQ(count("jobs"), 120);
    EXPECT_TRUE(ok(facade->enqueue_batch({})).empty());
}

TEST_F(JobsTest, CompleteArchivesWithTheResultAndDropsStepsAndClaim) {
    Job a = enqueue(job_in("q"));
    ASSERT_TRUE(dequeue("q", now_ms()));
    ok(facade->claim_execution(a.id, "w"));
    // The step row is written by hand so that completing the job has something to remove;
    // otherwise the job_steps count below would be 0 from the start.
    sql("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('s', '" + a.id +
        "', 'k', 0, 'run', 0, 1)");
    ok(facade->complete_job(a.id, Bytes{7}, EndingFence{0, "w"}, std::nullopt));
    // The live row is gone while find still returns the job, so the result and completion time
    // checked below come from the archive.
    EXPECT_EQ(count("jobs"), 0);
    EXPECT_EQ(count("job_steps"), 0);
    EXPECT_EQ(count("execution_claims"), 0);
    auto done = find(a.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Complete);
    EXPECT_EQ(done->result, Bytes{7});
    EXPECT_TRUE(done->completed_at);

    // A job that has already ended and an id that never existed get the same answer: for the
    // caller, both mean that it no longer holds an execution to complete.
    for (const std::string& id : {a.id, std::string("missing")}) {
        auto r = facade->complete_job(id, std::nullopt, EndingFence{0}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "execution claim lost for job " + id);
    }
}

TEST_F(JobsTest, RetryPutsTheJobBackWithOneMoreAttempt) {
    Job a = enqueue(job_in("q"));
    ASSERT_TRUE(dequeue("q", now_ms()));
    ok(facade->claim_execution(a.id, "w"));
    ok(facade->record_job_error(a.id, 0, "first failure", std::nullopt));
    ok(facade->retry_job(a.id, 123, EndingFence{0, "w"}, std::nullopt));
    auto job = *find(a.id);
    EXPECT_EQ(job.status, JobStatus::Pending);
    // The attempt goes from 0 to 1, so the fence {0, "w"} that allowed this retry no longer
    // matches the job, and a late ending from the first dispatch would be refused.
    EXPECT_EQ(job.retry_count, 1);
    EXPECT_EQ(job.scheduled_at, 123);
    EXPECT_FALSE(job.started_at);
    EXPECT_EQ(count("execution_claims"), 0);
    // Recorded errors belong to the job's history and stay when the attempt is reset, unlike
    // started_at and the claim, which are cleared.
    auto errors = ok(facade->get_job_errors(a.id, std::nullopt));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, "first failure");
    EXPECT_EQ(facade->retry_job("missing", 1, EndingFence{0}, std::nullopt).error().message(),
              "execution claim lost for job missing");
}

TEST_F(JobsTest, CancellationCascadesThroughTheDependencyGraph) {
    // a <- b <- d, a <- c <- d (diamond), and c <- r where r is Running.
    Job a = enqueue(job_in("q"));
    NewJob bj = job_in("q"), cj = job_in("q");
    bj.depends_on = {a.id};
    cj.depends_on = {a.id};
    Job b = enqueue(bj), c = enqueue(cj);
    NewJob dj = job_in("q");
    dj.depends_on = {b.id, c.id};
    Job d = enqueue(dj);
    NewJob rj = job_in("run");
    Job r = enqueue(rj);
    // The edge is added directly, without touching r's own row, so r can be dequeued like a job
    // with no dependencies and still sit below c when the cascade walks the graph.
    sql("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('edge', '" + r.id + "', '" + c.id + "')");
    ASSERT_TRUE(dequeue("run", now_ms()));

    EXPECT_TRUE(ok(facade->cancel_job(a.id, std::nullopt)));
    // Each dependent names a, the job that was cancelled. That includes d, whose own prerequisites
    // are b and c.
    for (const auto& id : {b.id, c.id, d.id}) {
        auto job = find(id);
        EXPECT_EQ(job->status, JobStatus::Cancelled) << id;
        EXPECT_EQ(job->error, "dependency cancelled: " + a.id);
    }
    // The walk reaches d twice, through b and through c, yet it must be archived once only.
    EXPECT_EQ(count("archived_jobs", "id = '" + d.id + "'"), 1);
    EXPECT_EQ(find(r.id)->status, JobStatus::Running);
    // Cancelling a job that has already ended, or one that is Running, is not an error. It answers
    // false and changes nothing; a Running job is stopped through request_cancel instead.
    EXPECT_FALSE(ok(facade->cancel_job(a.id, std::nullopt)));
    EXPECT_FALSE(ok(facade->cancel_job(r.id, std::nullopt)));
}

TEST_F(JobsTest, CancelRequestsAndRequeue) {
    Job a = enqueue(job_in("q", 0, "ns"));
    // A request is only for a job that is Running, so a Pending one answers false. The same call
    // succeeds below once the job has been dequeued and the namespace matches.
    EXPECT_FALSE(ok(facade->request_cancel(a.id, std::nullopt)));
    ASSERT_TRUE(dequeue("q", now_ms(), "ns"));
    ok(facade->claim_execution(a.id, "w"));
    EXPECT_FALSE(ok(facade->request_cancel(a.id, "other")));
    EXPECT_TRUE(ok(facade->request_cancel(a.id, "ns")));
    EXPECT_TRUE(ok(facade->is_cancel_requested(a.id, std::nullopt)));
    EXPECT_FALSE(ok(facade->is_cancel_requested(a.id, "other")));

    EXPECT_FALSE(ok(facade->requeue_job(a.id, 55, "other")));
    EXPECT_TRUE(ok(facade->requeue_job(a.id, 55, "ns")));
    auto job = *find(a.id);
    EXPECT_EQ(job.status, JobStatus::Pending);
    EXPECT_EQ(job.scheduled_at, 55);
    // Requeueing drops the cancel request together with the claim, so the next run does not start
    // out already asked to stop.
    EXPECT_FALSE(job.cancel_requested);
    EXPECT_EQ(count("execution_claims"), 0);
    // The job is Pending again by now, and only a Running job can be requeued.
    EXPECT_FALSE(ok(facade->requeue_job(a.id, 55, "ns")));
}

TEST_F(JobsTest, MarkCancelledArchivesAndEndsDependents) {
    Job a = enqueue(job_in("q"));
    // The dependent goes to another queue so that the dequeue from "q" can return nothing but a.
    NewJob bj = job_in("other");
    bj.depends_on = {a.id};
    Job b = enqueue(bj);
    ASSERT_TRUE(dequeue("q", now_ms()));
    EXPECT_FALSE(facade->mark_cancelled(a.id, EndingFence{0}, "someone-else"));  // another namespace: stale
    EXPECT_EQ(find(a.id)->status, JobStatus::Running);
    ok(facade->mark_cancelled(a.id, EndingFence{0}, std::nullopt));
    EXPECT_EQ(find(a.id)->error, "cancelled by request");
    EXPECT_EQ(find(b.id)->status, JobStatus::Cancelled);
    EXPECT_FALSE(facade->mark_cancelled("missing", EndingFence{0}, std::nullopt));
}

TEST(DeadLetterEntry, DerivedValues) {
    Job job;
    job.id = "job-1";
    struct Case {
        std::optional<std::string> metadata;
        std::int32_t dlq;
        std::string origin;
    };
    // Only a JSON integer that fits in 64 bits is used as the count; 2.0, "2" and a twenty-digit
    // number all give 0. The value is then cut to 32 bits: 4294967297 is 2^32 + 1, which leaves 1.
    // An origin that is missing or empty falls back to the job's own id, as does text that is not
    // JSON.
    const Case cases[] = {
        {std::nullopt, 0, "job-1"},
        {R"({"__dlq_retry_count":2.0})", 0, "job-1"},
        {R"({"__dlq_retry_count":"2"})", 0, "job-1"},
        {R"({"__dlq_retry_count":99999999999999999999})", 0, "job-1"},
        {R"({"__dlq_retry_count":4294967297,"__origin_job_id":""})", 1, "job-1"},
        {"not json", 0, "job-1"},
        {R"({"__dlq_retry_count":3,"__origin_job_id":"root"})", 3, "root"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.metadata.value_or("<none>"));
        job.metadata = tc.metadata;
        auto e = dead_letter_entry(job, "dl", "err", std::nullopt, false, 5);
        EXPECT_EQ(e.dlq_retry_count, tc.dlq);
        EXPECT_EQ(e.origin_job_id, tc.origin);
        // The metadata text is carried over unchanged, even when it could not be parsed.
        EXPECT_EQ(e.metadata, tc.metadata);
        EXPECT_FALSE(e.job_metadata);
    }
}

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

// The order of the queues matters: "a" is walked first, so `good` is already Running when "b"
// fails. Returning the error at that point would leave the job Running with no worker told about
// it, so the jobs already taken are returned instead.
TEST_F(JobsTest, BatchDequeueKeepsWhatEarlierQueuesGaveWhenALaterOneFails) {
    Job good = enqueue(job_in("a"));
    // A row the reader refuses (a task name that is not UTF-8) breaks queue b's walk.
    sql("INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at) VALUES "
        "('bad', 'b', CAST(x'ff' AS TEXT), x'', 0, 1, 0)");
    auto taken = ok(facade->dequeue_batch({"a", "b"}, now_ms(), std::nullopt, 5, {}));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, good.id);
    EXPECT_EQ(find(good.id)->status, JobStatus::Running);
    // With nothing taken first, the error is the answer.
    auto failed = facade->dequeue_batch({"b"}, now_ms(), std::nullopt, 5, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<QueueError::Storage>());
}

}  // namespace
}  // namespace kestro::test
