// Durable steps: the fence, positions, repeats and limits.
#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

// Checks how the store commits the steps of a job: a run step stores a result, a sleep step stores
// a wake time and parks the job. Before each test, StepsTest enqueues one job, dequeues it and
// claims it for worker "w"; the tests then commit against that claim. A commit passes the fence
// (owner, attempt, epoch, namespace), must fit the steps already stored and must stay within the
// limits. Its boolean answer is true when the step was already stored and false when it is new.
// Tests that vary the fence call the facade directly instead of commit().
StepCommitRequest run_step(const std::string& job, const std::string& key, std::int32_t seq, Bytes result = {1}) {
    return StepCommitRequest{job, key, std::move(result), seq, StepKind::Run};
}

class StepsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        NewJob j;
        j.task_name = "task";
        j.queue = "q";
        j.namespace_ = "ns";
        job = ok(facade->enqueue(j)).id;
        // Moves the job to Running, which a commit needs besides the claim: the sleep test ends
        // with a commit refused because the job has left that state.
        ASSERT_TRUE(ok(facade->dequeue({"q"}, now_ms(), "ns", {})));
        epoch = *ok(facade->claim_execution(job, "w"));
    }
    // Sends the fence that SetUp established: owner "w", attempt 0 and the claim's epoch, with no
    // namespace given.
    Result<bool> commit(const StepCommitRequest& step, StepLimits limits = {}) {
        return facade->commit_run_step(step, "w", 0, epoch, limits, std::nullopt);
    }
    std::string job;
    // Returned by claim_execution in SetUp. While the claim row exists, a commit naming another
    // epoch is refused.
    std::int64_t epoch = 0;
};

TEST_F(StepsTest, CommitsRepeatsAndLoads) {
    EXPECT_FALSE(ok(commit(run_step(job, "a", 0))));
    EXPECT_TRUE(ok(commit(run_step(job, "a", 0))));  // a replayed step writes nothing
    EXPECT_FALSE(ok(commit(run_step(job, "b", 1, {}))));
    EXPECT_TRUE(ok(commit(StepCommitRequest{job, "b", std::nullopt, 1, StepKind::Run})));  // empty == none
    auto steps = ok(facade->load_steps(job, "ns"));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].step_key, "a");
    EXPECT_EQ(steps[0].result, Bytes{1});
    EXPECT_EQ(steps[1].seq, 1);
    EXPECT_TRUE(ok(facade->load_steps(job, "other")).empty());
}

TEST_F(StepsTest, PositionErrors) {
    // Position 0 now holds 'a' with result {1}, so 1 is the next free position. Every case below
    // is judged against that state.
    ok(commit(run_step(job, "a", 0)));
    struct Case {
        StepCommitRequest step;
        std::string message;
    };
    // In order: the same step with other bytes, another key at a taken position, a used key at a
    // free position, and a gap, since 2 is asked for while 1 is still free.
    const Case cases[] = {
        {run_step(job, "a", 0, {2}),
         "step divergence on job " + job + " at position 0: expected the stored result of 'a', found a different "
                                           "result for the same step"},
        {run_step(job, "x", 0),
         "step divergence on job " + job + " at position 0: expected a run step 'a', found a run step 'x'"},
        {run_step(job, "a", 1),
         "step divergence on job " + job + " at position 1: expected an unused step key, found 'a', already "
                                           "committed at position 0"},
        {run_step(job, "c", 2), "step divergence on job " + job + " at position 2: expected position 1, found position 2"},
    };
    for (const auto& tc : cases) {
        auto r = commit(tc.step);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tc.message);
    }
    // Key and position match the stored step and only the kind differs, which is enough to make it
    // a divergence rather than a replay.
    auto sleep = facade->commit_sleep_step(StepCommitRequest{job, "a", std::nullopt, 0, StepKind::Sleep}, "w", 0, epoch,
                                           5, {}, std::nullopt);
    ASSERT_FALSE(sleep);
    EXPECT_EQ(sleep.error().message(),
              "step divergence on job " + job + " at position 0: expected a run step 'a', found a sleep step 'a'");
}

TEST_F(StepsTest, Limits) {
    struct Case {
        StepLimits limits;
        Bytes result;
        std::string message;
    };
    // One step of 2 bytes is stored before these run, so the total is 2 + 2 = 4 > 3 and the count
    // 1 + 1 = 2 > 1. The step size is judged alone: 3 > 2.
    const Case cases[] = {
        {{.max_step_bytes = 2}, {1, 2, 3}, "step 's' exceeds the step bytes limit: 3 > 2"},
        {{.max_total_bytes = 3}, {1, 2}, "step 's' exceeds the total bytes limit: 4 > 3"},
        {{.max_step_count = 1}, {1}, "step 's' exceeds the step count limit: 2 > 1"},
        // The store's own caps apply even when the caller asks for more.
        {{UINT64_MAX, UINT64_MAX, UINT64_MAX}, Bytes(HARD_MAX_STEP_BYTES + 1, 0),
         "step 's' exceeds the step bytes limit: 1048577 > 1048576"},
    };
    ok(commit(run_step(job, "first", 0, {9, 9})));
    for (const auto& tc : cases) {
        auto r = commit(run_step(job, "s", 1, tc.result), tc.limits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tc.message);
    }
    // Only 'first' is left: a step refused by a limit leaves no row.
    EXPECT_EQ(ok(facade->load_steps(job, std::nullopt)).size(), 1u);
}

TEST_F(StepsTest, TheFenceGuardsEveryCommit) {
    struct Case {
        std::string owner;
        std::int32_t attempt;
        std::optional<std::int64_t> epoch;
        std::optional<std::string> ns;
    };
    // Each row breaks one part of the fence: owner, attempt, epoch, then namespace. The error is
    // the same for all four, so a caller cannot tell from it which part failed.
    const Case lost[] = {{"other", 0, epoch, std::nullopt}, {"w", 1, epoch, std::nullopt}, {"w", 0, epoch + 1, std::nullopt},
                         {"w", 0, epoch, "elsewhere"}};
    for (const auto& tc : lost) {
        auto r = facade->commit_run_step(run_step(job, "a", 0), tc.owner, tc.attempt, tc.epoch, {}, tc.ns);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "execution claim lost for job " + job);
    }
    // Without a claim row the guard writes one for the committing owner.
    ok(facade->clear_execution_claim(job, std::nullopt));
    // Owner "w2" and epoch 77 match nothing claimed earlier, yet they pass because no row is there
    // to contradict them.
    EXPECT_FALSE(ok(facade->commit_run_step(run_step(job, "a", 0), "w2", 0, 77, {}, std::nullopt)));
    EXPECT_EQ(scalar("SELECT epoch FROM execution_claims WHERE worker_id = 'w2'"), 77);
}

TEST_F(StepsTest, SleepParksTheJobAndKeepsItsDeadline) {
    auto sleep = StepCommitRequest{job, "nap", std::nullopt, 0, StepKind::Sleep};
    // 5000 is an instant, not a delay: it comes back as wake_at and becomes the job's
    // scheduled_at.
    auto first = ok(facade->commit_sleep_step(sleep, "w", 0, epoch, 5000, {}, "ns"));
    EXPECT_FALSE(first.already);
    EXPECT_EQ(first.wake_at, 5000);
    auto parked = *ok(facade->get_job(job, std::nullopt));
    EXPECT_EQ(parked.status, JobStatus::Pending);
    EXPECT_EQ(parked.scheduled_at, 5000);
    // Parking drops the claim too, so the replay below has no epoch to present.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), 0);

    // The next attempt replays the sleep: the stored deadline wins.
    ASSERT_TRUE(ok(facade->dequeue({"q"}, 5000, "ns", {})));
    auto again = ok(facade->commit_sleep_step(sleep, "w", 0, std::nullopt, 9999, {}, "ns"));
    // The replay adds no step but parks the job again, which is what the commit after it runs
    // into.
    EXPECT_TRUE(again.already);
    EXPECT_EQ(again.wake_at, 5000);

    // Not Running any more: the claim is lost and nothing is written.
    auto late = facade->commit_sleep_step(StepCommitRequest{job, "nap2", std::nullopt, 1, StepKind::Sleep}, "w", 0,
                                          std::nullopt, 1, {}, std::nullopt);
    // Position 1 was the next free one, so the refusal comes from the job's state and not from the
    // position.
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is<QueueError::ExecutionClaimLost>());
    EXPECT_EQ(ok(facade->load_steps(job, std::nullopt)).size(), 1u);
}

}  // namespace
}  // namespace kestro::test
