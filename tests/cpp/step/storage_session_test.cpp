// A worker's step session on a real SQLite job: commits under the execution claim, replay on retry,
// divergence, limits, sleeps and a claim taken over by another worker.
#include <gtest/gtest.h>

#include "core/step/storage_step_store.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::step {
namespace {

// Each test starts with one job that is Running on attempt 0 and claimed by worker-1. Tests then
// open a session for that attempt, run steps through it, and call retry() to reach the next
// attempt.
class StorageSession : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Storage::open_sqlite(dir.file("kestro.db"), 8, true);
        ASSERT_TRUE(opened) << opened.error().message();
        storage.emplace(std::move(*opened));
        NewJob request;
        request.task_name = "t";
        request.queue = "q";
        request.max_retries = 3;
        auto job = storage->enqueue(std::move(request));
        ASSERT_TRUE(job) << job.error().message();
        job_id = job->id;
        dispatch("worker-1");
    }

    // Dequeues the job (Running) and claims it for `owner`.
    void dispatch(const std::string& owner) {
        auto running = storage->dequeue({"q"}, now_ms(), std::nullopt, {});
        // There are two ways to get no job: the call failed, or it worked and found nothing due.
        // The message keeps them apart, because error() is only meaningful for the first.
        ASSERT_TRUE(running && *running) << (running ? "nothing due" : running.error().message());
        ASSERT_EQ((*running)->id, job_id);
        // Dequeuing makes the job Running, but the session's commits also need an execution claim
        // in the owner's name, so both steps are done here.
        ASSERT_TRUE(storage->claim_execution(job_id, owner));
    }

    // The next attempt: back to Pending one retry further, then dispatched again.
    void retry() {
        auto job = storage->get_job(job_id, std::nullopt);
        ASSERT_TRUE(job && *job);
        // A delay of 0 makes the job due at once, so that dispatch can take it straight away. The
        // fence carries the retry count just read, which ties the call to the attempt that is
        // ending.
        ASSERT_TRUE(storage->retry_job(job_id, 0, EndingFence{(*job)->retry_count}, std::nullopt));
        dispatch("worker-1");
    }

    // The attempt must equal the job's stored retry count: 0 after SetUp, 1 after one retry(). A
    // mismatch is refused, as LimitsAndStaleAttempts shows.
    StepSessionState open(std::int32_t attempt, const std::string& owner = "worker-1") {
        auto s = open_worker_session(*storage, owner, std::nullopt, job_id, attempt);
        EXPECT_TRUE(s) << s.error().message();
        return std::move(*s);
    }

    // Begins a run step and commits `value` when it is new; returns what the task would use.
    Result<Bytes> run(StepSessionState& s, const std::string& name, const std::string& value) {
        auto b = sequence::begin_run(s.sequence, name, std::nullopt);
        if (!b) return fail(std::move(b).error());
        // On replay the given value is ignored and the recorded result is returned. Tests pass
        // "changed" to prove this.
        if (auto* m = std::get_if<Memoized>(&*b)) return m->result;
        const Bytes bytes(value.begin(), value.end());
        // A failed commit returns its error from here, so the caller gets the value back only once
        // it has been stored.
        KESTRO_TRY(session::commit_run_step(s, std::get<Fresh>(*b).step, bytes));
        return bytes;
    }

    static Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

    // Members are destroyed in reverse order of declaration, so storage goes before the directory
    // that holds its database file. Keep dir declared first.
    test::TempDir dir;
    std::optional<Storage> storage;
    std::string job_id;
};

TEST_F(StorageSession, CommitsAndRetryReplays) {
    auto first = open(0);
    // Both steps use the name "fetch" and no key, so they are told apart by occurrence as fetch#0
    // and fetch#1.
    EXPECT_EQ(*run(first, "fetch", "one"), b("one"));
    EXPECT_EQ(*run(first, "fetch", "two"), b("two"));
    auto stored = storage->load_steps(job_id, std::nullopt);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[1].step_key, "fetch#1");

    retry();
    auto second = open(1);
    // The stored results come back in recorded order, first fetch#0 and then fetch#1, even though
    // the retry offers other values.
    EXPECT_EQ(*run(second, "fetch", "changed"), b("one"));
    EXPECT_EQ(*run(second, "fetch", "changed"), b("two"));
    EXPECT_EQ(*run(second, "ship", "new"), b("new"));
    // Two replays add no rows and the one new step adds one, so 2 + 1 = 3.
    EXPECT_EQ(storage->load_steps(job_id, std::nullopt)->size(), 3u);
}

TEST_F(StorageSession, RetryThatChangedItsStepsIsRefused) {
    auto first = open(0);
    ASSERT_TRUE(run(first, "a", "1"));
    ASSERT_TRUE(run(first, "b", "2"));
    retry();
    auto second = open(1);
    // The retry leaves out "a", so its first step b#0 meets the recorded a#0. The check happens on
    // begin, before anything is written.
    auto diverged = run(second, "b", "2");
    ASSERT_FALSE(diverged);
    EXPECT_EQ(diverged.error().message(),
              "step sequence changed for job " + job_id +
                  " at position 0\n  recorded: a#0, b#0\n  running:  b#0\n  step 0 was 'a#0', now 'b#0'\n"
                  "A memoized result would answer a different question than the step asking for it. Drain or "
                  "dead-letter this task's in-flight jobs before deploying a change to its step sequence.");
}

TEST_F(StorageSession, LimitsAndStaleAttempts) {
    auto s = open(0);
    // The limit is 256 * 1024 = 262144 bytes, and this result is one byte over it.
    auto big = run(s, "big", std::string(262145, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "step 'big#0' exceeds the step bytes limit: 262145 > 262144");
    // The oversized result is refused whole; no step row is left for a retry to replay.
    EXPECT_TRUE(storage->load_steps(job_id, std::nullopt)->empty());

    // The job is still on attempt 0, so a session for attempt 1 is refused even though worker-1
    // does hold the claim.
    auto wrong_attempt = open_worker_session(*storage, "worker-1", std::nullopt, job_id, 1);
    ASSERT_FALSE(wrong_attempt);
    EXPECT_EQ(wrong_attempt.error().message(),
              "execution claim lost for job job " + job_id + " is on attempt 0 and this one is 1");
    auto missing = open_worker_session(*storage, "worker-1", std::nullopt, "no-such-job", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "execution claim lost for job job no-such-job no longer exists");
    // The job was enqueued without a namespace. Asking for it under another one is refused with
    // the same kind of error as a lost claim.
    auto other_namespace = open_worker_session(*storage, "worker-1", std::string("elsewhere"), job_id, 0);
    ASSERT_FALSE(other_namespace);
    EXPECT_TRUE(other_namespace.error().is<QueueError::ExecutionClaimLost>());
}

TEST_F(StorageSession, ClaimTakenOverByAnotherWorker) {
    auto s = open(0);
    // The session was opened while worker-1 still held the claim, and its in-memory sequence knows
    // nothing of the change. The loss comes to light when the step is committed.
    ASSERT_TRUE(storage->reclaim_execution(job_id, "worker-1", "worker-2"));
    auto lost = run(s, "a", "1");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().is<QueueError::ExecutionClaimLost>()) << lost.error().message();
    EXPECT_EQ(classify_step_failure(lost.error()), StepFailureKind::Superseded);
    // The commit and the claim check stand or fall together: the worker that lost the job leaves
    // no step behind.
    EXPECT_TRUE(storage->load_steps(job_id, std::nullopt)->empty());
}

TEST_F(StorageSession, SleepPutsTheJobBackToPending) {
    auto s = open(0);
    ASSERT_TRUE(run(s, "a", "1"));
    // The clock is read once and passed on, so that wake_at and scheduled_at can be compared
    // exactly with now + 60000.
    const std::int64_t now = now_ms();
    auto slept = session::commit_sleep_step(s, std::nullopt, std::nullopt, now + 60000, now);
    ASSERT_TRUE(slept) << slept.error().message();
    EXPECT_FALSE(slept->elapsed);
    // With neither name nor key given, the step is named "sleep" and numbered like any other
    // unkeyed step.
    EXPECT_EQ(slept->step_key, "sleep#0");
    EXPECT_EQ(slept->wake_at, now + 60000);
    auto job = storage->get_job(job_id, std::nullopt);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->status, JobStatus::Pending);
    EXPECT_EQ((*job)->scheduled_at, now + 60000);
    // Sleeping is not a retry: the job goes back to Pending with its retry count unchanged, so the
    // run after the sleep is still attempt 0.
    EXPECT_EQ((*job)->retry_count, 0);
}

}  // namespace
}  // namespace kestro::step
