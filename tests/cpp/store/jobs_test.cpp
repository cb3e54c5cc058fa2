// Job life on every store: enqueue, dequeue order, claims and the fence, completion, retry,
// cancellation with its cascade, dependencies and the dead-letter move.
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

class JobSuite : public StoreSuite {};
KESTRO_ON_EVERY_STORE(JobSuite);

TEST_P(JobSuite, LifecycleFromEnqueueToArchive) {
    const Job job = enqueue();
    EXPECT_EQ(ok(store->get_job(job.id, std::nullopt))->status, JobStatus::Pending);

    auto taken = dequeue();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, job.id);
    EXPECT_EQ(taken->status, JobStatus::Running);
    EXPECT_TRUE(taken->started_at);
    EXPECT_FALSE(dequeue()) << "a Running job is not handed out twice";

    // Dequeue makes the job Running, and the claim then ties it to one worker. A successful claim
    // yields an epoch, which the later fence checks and the completion present; a refused claim
    // yields an empty optional.
    auto epoch = ok(store->claim_execution(job.id, "w1"));
    ASSERT_TRUE(epoch);
    EXPECT_FALSE(ok(store->claim_execution(job.id, "w2"))) << "a claimed job cannot be claimed again";
    // check_fence answers true when the claim is lost, so false here means that w1 still holds the
    // job.
    EXPECT_FALSE(ok(store->check_fence(job.id, "w1", 0, epoch, std::nullopt)));

    const EndingFence fence{.attempt = 0, .owner = "w1", .epoch = epoch};
    ok(store->complete_job(job.id, Bytes{9}, fence, std::nullopt));
    auto done = ok(store->get_job(job.id, std::nullopt));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Complete);
    EXPECT_TRUE(done->completed_at);
    // This is the very fence that was accepted a moment ago. It fails now because the job has
    // ended, which keeps a repeated completion from overwriting the stored result.
    auto again = store->complete_job(job.id, std::nullopt, fence, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<QueueError::ExecutionClaimLost>()) << "an ended job is no dispatch's any more";

    const QueueStats stats = ok(store->stats(std::nullopt));
    EXPECT_EQ(stats.completed, 1);
    EXPECT_EQ(stats.pending + stats.running, 0);
}

TEST_P(JobSuite, FenceRefusesAnotherOwnerAttemptOrEpoch) {
    const Job job = enqueue();
    ASSERT_TRUE(dequeue());
    const auto epoch = ok(store->claim_execution(job.id, "w1"));
    ASSERT_TRUE(epoch);
    struct Case {
        const char* what;
        std::string owner;
        std::int32_t attempt;
        std::optional<std::int64_t> epoch;
        bool lost;
    };
    // The last column is the expected answer of check_fence, where true means lost. Each refused
    // row differs from the real dispatch in one value only, so a failure points at the comparison
    // that broke. Leaving the epoch out skips that comparison, and owner and attempt decide alone.
    const Case cases[] = {
        {"the dispatch itself", "w1", 0, epoch, false},
        {"a caller without an epoch", "w1", 0, std::nullopt, false},
        {"another owner", "w2", 0, epoch, true},
        {"an earlier attempt", "w1", 1, epoch, true},
        {"another epoch", "w1", 0, *epoch + 1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ok(store->check_fence(job.id, c.owner, c.attempt, c.epoch, std::nullopt)), c.lost) << c.what;
}

TEST_P(JobSuite, DueJobsAreNotHiddenByFutureJobsOfHigherPriority) {
    const std::int64_t later = now_ms() + 3'600'000;
    // These 150 jobs are an hour away and outrank the due one, 9 against 0. A store that looked at
    // a limited number of top-priority jobs before checking their time could see nothing but these
    // and report an empty queue.
    for (int i = 0; i < 150; ++i) enqueue("q", 9, later);
    const Job due = enqueue("q", 0);
    auto taken = dequeue();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, due.id);

    // The due job is Running by now, so only the 150 future jobs are left and a batch of up to 10
    // must come back empty.
    auto batch = ok(store->dequeue_batch({"q"}, now_ms(), std::nullopt, 10, {}));
    EXPECT_TRUE(batch.empty()) << "no future job is handed out";
}

TEST_P(JobSuite, HigherPriorityFirstThenEarlierSchedule) {
    // A start ten seconds in the past makes all three jobs due at once, so only the ordering
    // decides. They are enqueued in the reverse of the expected order, so insertion order cannot
    // pass the test by accident.
    const std::int64_t t = now_ms() - 10'000;
    const Job low = enqueue("q", 1, t);
    const Job high_late = enqueue("q", 7, t + 5);
    const Job high_early = enqueue("q", 7, t);
    EXPECT_EQ(dequeue()->id, high_early.id);
    EXPECT_EQ(dequeue()->id, high_late.id);
    EXPECT_EQ(dequeue()->id, low.id);
}

TEST_P(JobSuite, PrerequisiteBehindItsOwnWaitingDependentsStillRuns) {
    const Job first = enqueue("q", 0);
    // The 120 dependents have priority 9 and their prerequisite has 0, so they sort ahead of it
    // while none of them can run. Dequeue has to pass over all of them, or the queue would stall
    // for good.
    for (int i = 0; i < 120; ++i) enqueue("q", 9, std::nullopt, {first.id});
    auto taken = dequeue();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, first.id);
    EXPECT_FALSE(dequeue()) << "dependents wait until their prerequisite completed";
    // The job was dequeued but never claimed, so there is no owner or epoch to put in the fence.
    ok(store->complete_job(first.id, std::nullopt, EndingFence{}, std::nullopt));
    auto next = dequeue();
    ASSERT_TRUE(next);
    // Any of the 120 dependents may come next, so the check only rules out the completed
    // prerequisite.
    EXPECT_NE(next->id, first.id);
}

TEST_P(JobSuite, RefusedDependencies) {
    const Job running = enqueue();
    ASSERT_TRUE(dequeue());
    // A prerequisite that is already Running is still accepted, since it can yet complete. Only
    // the unknown id below is refused.
    EXPECT_TRUE(store->enqueue([&] {
        NewJob j{.task_name = "t", .queue = "q"};
        j.depends_on = {running.id};
        return j;
    }()));
    NewJob unknown{.task_name = "t", .queue = "q"};
    unknown.depends_on = {"no-such-job"};
    auto refused = store->enqueue(unknown);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<QueueError::DependencyNotFound>());
}

TEST_P(JobSuite, CancelCascadesThroughPendingDependentsAndSparesRunningJobs) {
    // The start a minute ahead keeps this job Pending, the state in which cancel_job can end it.
    const Job a = enqueue("q", 0, now_ms() + 60'000);
    const Job b = enqueue("q", 0, std::nullopt, {a.id});
    // This job depends on b alone, so it is cancelled only if the cascade goes on past the direct
    // dependents.
    const Job c = enqueue("q", 0, std::nullopt, {b.id});
    EXPECT_TRUE(ok(store->cancel_job(a.id, std::nullopt)));
    for (const Job& j : {b, c}) {
        auto got = ok(store->get_job(j.id, std::nullopt));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, JobStatus::Cancelled);
        // The message names the job where the cascade began. The last job in the chain therefore
        // reports a.id, not its direct prerequisite b.id.
        EXPECT_EQ(got->error, "dependency cancelled: " + a.id);
    }
    const Job running = enqueue("other");
    ASSERT_TRUE(dequeue("other"));
    // cancel_job answers false for a Running job and leaves it as it is; stopping one goes through
    // request_cancel.
    EXPECT_FALSE(ok(store->cancel_job(running.id, std::nullopt)));
    EXPECT_EQ(ok(store->get_job(running.id, std::nullopt))->status, JobStatus::Running);
}

TEST_P(JobSuite, DeadLetterMoveEndsTheJobAndFailsItsDependents) {
    const Job a = enqueue();
    const Job b = enqueue("q", 0, std::nullopt, {a.id});
    auto taken = dequeue();
    ASSERT_TRUE(taken);
    ok(store->move_to_dead_letter(*taken, "boom", std::nullopt, false));
    auto dead = ok(store->get_job(a.id, std::nullopt));
    EXPECT_EQ(dead->status, JobStatus::Dead);
    EXPECT_EQ(dead->error, "boom");
    auto dependent = ok(store->get_job(b.id, std::nullopt));
    // Only the failed job itself becomes Dead. Its dependent never ran, so it ends as Cancelled,
    // with a message that tells a failure from a cancellation.
    EXPECT_EQ(dependent->status, JobStatus::Cancelled);
    EXPECT_EQ(dependent->error, "dependency failed: " + a.id);
    // A second move of an ended job writes nothing more.
    ok(store->move_to_dead_letter(*taken, "again", std::nullopt, false));
    EXPECT_EQ(ok(store->get_job(a.id, std::nullopt))->error, "boom");
}

TEST_P(JobSuite, RetryCountsTheAttemptAndDropsTheClaim) {
    const Job job = enqueue();
    ASSERT_TRUE(dequeue());
    ASSERT_TRUE(ok(store->claim_execution(job.id, "w1")));
    // A time one millisecond in the past makes the job due again at once, so the next dequeue can
    // return it.
    ok(store->retry_job(job.id, now_ms() - 1, EndingFence{.owner = "w1"}, std::nullopt));
    auto again = dequeue();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->retry_count, 1);
    EXPECT_FALSE(again->error);
    EXPECT_TRUE(ok(store->claim_execution(job.id, "w2"))) << "the retry released the old claim";
    // The job now has retry count 1 and belongs to w2, so a late answer from w1's first run no
    // longer passes the fence.
    EXPECT_TRUE(ok(store->check_fence(job.id, "w1", 0, std::nullopt, std::nullopt))) << "attempt 0 is superseded";
}

TEST_P(JobSuite, UniqueAndDebouncedEnqueueCollapse) {
    NewJob u{.task_name = "t", .queue = "q"};
    u.unique_key = "k";
    const Job first = ok(store->enqueue_unique(u));
    // While the first job is still Pending, a second enqueue with the same key is no error: it
    // returns the existing job.
    const Job second = ok(store->enqueue_unique(u));
    EXPECT_EQ(first.id, second.id);

    NewJob d{.task_name = "t", .queue = "q"};
    d.debounce_key = "burst";
    const DebounceOptions options{.window_ms = 1000, .max_wait_ms = 5000};
    const Job d1 = ok(store->enqueue_debounced(d, options));
    const Job d2 = ok(store->enqueue_debounced(d, options));
    EXPECT_EQ(d1.id, d2.id);
    // Both calls may fall in the same millisecond, so the time may stay equal; it must not move
    // backwards.
    EXPECT_GE(d2.scheduled_at, d1.scheduled_at);
}

TEST_P(JobSuite, RequestCancelThenMarkCancelled) {
    // The start a minute ahead keeps this job Pending for the check below.
    const Job pending = enqueue("p", 0, now_ms() + 60'000);
    EXPECT_FALSE(ok(store->request_cancel(pending.id, std::nullopt))) << "only a Running job is asked to stop";
    const Job job = enqueue();
    ASSERT_TRUE(dequeue());
    EXPECT_TRUE(ok(store->request_cancel(job.id, std::nullopt)));
    EXPECT_TRUE(ok(store->is_cancel_requested(job.id, std::nullopt)));
    // The request can be read through is_cancel_requested, but this call is what ends the job. It
    // also supplies the error text checked below, as the caller passes none.
    ok(store->mark_cancelled(job.id, EndingFence{}, std::nullopt));
    auto got = ok(store->get_job(job.id, std::nullopt));
    EXPECT_EQ(got->status, JobStatus::Cancelled);
    EXPECT_EQ(got->error, "cancelled by request");
}

TEST_P(JobSuite, ProgressBoundsAndRequeue) {
    const Job job = enqueue();
    // The two values lie just outside either end of the allowed range.
    for (int bad : {-1, 101}) {
        auto r = store->update_progress(job.id, bad, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "progress must be between 0 and 100");
    }
    ok(store->update_progress(job.id, 40, std::nullopt));
    ASSERT_TRUE(dequeue());
    // Requeueing makes the Running job available again, and the progress of 40 stored before the
    // first dequeue survives it.
    EXPECT_TRUE(ok(store->requeue_job(job.id, now_ms() - 1, std::nullopt)));
    auto back = dequeue();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->progress, 40);
}

}  // namespace
}  // namespace kestro::test
