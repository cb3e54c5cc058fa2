// Durable step commits from a second angle: exact error texts of every refusal, the caps above a
// generous configuration, a refused commit taking back the claim row its fence wrote, and a sleep
// replayed after the job woke, on a real database file.
#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

class StepCommitTest : public StoreTest {
protected:
    // A Running job claimed by "w1"; its epoch is kept for the commits.
    void SetUp() override {
        StoreTest::SetUp();
        job_id = start("ns1");
    }
    std::string start(const Namespace& ns) {
        const auto job = ok(facade->enqueue(NewJob{.task_name = "t", .queue = "q", .namespace_ = ns}));
        auto taken = ok(facade->dequeue({"q"}, now_ms(), ns, {}));
        EXPECT_TRUE(taken && taken->id == job.id);
        epoch = ok(facade->claim_execution(job.id, "w1"));
        return job.id;
    }
    StepCommitRequest run(const std::string& key, std::int32_t seq, std::optional<Bytes> result = Bytes{1}) {
        return StepCommitRequest{job_id, key, std::move(result), seq, StepKind::Run};
    }
    Result<bool> commit(const StepCommitRequest& step, StepLimits limits = {}) {
        return facade->commit_run_step(step, "w1", 0, epoch, limits, std::string("ns1"));
    }
    Result<SleepCommit> sleep(const std::string& key, std::int32_t seq, std::int64_t wake_at) {
        return facade->commit_sleep_step(StepCommitRequest{job_id, key, std::nullopt, seq, StepKind::Sleep}, "w1", 0,
                                         epoch, wake_at, {}, std::string("ns1"));
    }
    template <class T>
    static std::string error_text(const Result<T>& r) {
        return r ? std::string("no error") : r.error().message();
    }
    std::int64_t step_rows() { return scalar("SELECT count(*) FROM job_steps"); }

    std::string job_id;
    std::optional<std::int64_t> epoch;
};

TEST_F(StepCommitTest, RepeatsWriteNothingAndDifferentOutcomesDiverge) {
    EXPECT_TRUE(ok(facade->load_steps(job_id, std::nullopt)).empty());
    EXPECT_FALSE(ok(commit(run("a", 0))));
    EXPECT_TRUE(ok(commit(run("a", 0))));
    EXPECT_EQ(step_rows(), 1);

    EXPECT_EQ(error_text(commit(run("a", 0, Bytes{2}))),
              "step divergence on job " + job_id +
                  " at position 0: expected the stored result of 'a', found a different result for the same step");
    EXPECT_EQ(error_text(commit(run("b", 0))),
              "step divergence on job " + job_id + " at position 0: expected a run step 'a', found a run step 'b'");

    // No result, an empty result and a NULL are one outcome.
    EXPECT_FALSE(ok(commit(run("none", 1, std::nullopt))));
    EXPECT_TRUE(ok(commit(run("none", 1, Bytes{}))));

    auto steps = ok(facade->load_steps(job_id, std::string("ns1")));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].step_key, "a");
    EXPECT_EQ(steps[0].result, Bytes{1});
    EXPECT_EQ(steps[1].seq, 1);
    EXPECT_FALSE(steps[1].result);
    EXPECT_TRUE(ok(facade->load_steps(job_id, std::string("other"))).empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM job_steps WHERE namespace = 'ns1'"), 2);
}

TEST_F(StepCommitTest, PositionChecks) {
    ok(commit(run("a", 0)));
    struct Case {
        std::string key;
        std::int32_t seq;
        std::string expected;
        std::string found;
    };
    const std::vector<Case> cases = {
        {"c", 2, "position 1", "position 2"},
        {"a", 1, "an unused step key", "'a', already committed at position 0"},
        // The extremes of a position show as they are, in both places of the text.
        {"far", 2'147'483'647, "position 1", "position 2147483647"},
        {"before", -1, "position 1", "position -1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(commit(run(c.key, c.seq))),
                  "step divergence on job " + job_id + " at position " + std::to_string(c.seq) + ": expected " +
                      c.expected + ", found " + c.found);
    EXPECT_EQ(step_rows(), 1);
}

TEST_F(StepCommitTest, LimitsAreCappedAndChecked) {
    StepLimits generous{.max_step_bytes = 10'000'000, .max_total_bytes = 100'000'000, .max_step_count = 1'000'000};
    EXPECT_FALSE(ok(commit(run("max", 0, Bytes(1'048'576, 7)), generous)));
    // Too large even for a job that does not exist: refused before the database is asked.
    auto oversized = facade->commit_run_step(StepCommitRequest{"missing", "big", Bytes(1'048'577, 7), 0, StepKind::Run},
                                             "w1", 0, epoch, generous, std::nullopt);
    EXPECT_EQ(error_text(oversized), "step 'big' exceeds the step bytes limit: 1048577 > 1048576");

    StepLimits count_three{.max_step_count = 3};
    ok(commit(run("b", 1), count_three));
    ok(commit(run("c", 2), count_three));
    EXPECT_EQ(error_text(commit(run("d", 3), count_three)), "step 'd' exceeds the step count limit: 4 > 3");

    StepLimits total{.max_total_bytes = 1'048'580};
    EXPECT_FALSE(ok(commit(run("d", 3, Bytes(2, 0)), total)));  // 1048576 + 1 + 1 + 2 = 1048580
    EXPECT_EQ(error_text(commit(run("e", 4, Bytes(1, 0)), total)),
              "step 'e' exceeds the total bytes limit: 1048581 > 1048580");
    EXPECT_EQ(step_rows(), 4);
}

TEST_F(StepCommitTest, FenceRefusesOtherAttemptsAndLeavesNoTrace) {
    const std::string lost = "execution claim lost for job " + job_id;
    EXPECT_EQ(error_text(facade->commit_run_step(run("a", 0), "w2", 0, epoch, {}, std::nullopt)), lost);
    EXPECT_EQ(error_text(facade->commit_run_step(run("a", 0), "w1", 0, *epoch + 1, {}, std::nullopt)), lost);
    EXPECT_EQ(error_text(facade->commit_run_step(run("a", 0), "w1", 0, epoch, {}, std::string("other"))), lost);
    sql("UPDATE jobs SET retry_count = 1");  // the job was retried since this attempt began
    EXPECT_EQ(error_text(commit(run("a", 0))), lost);
    EXPECT_EQ(step_rows(), 0);

    // A job without a claim row gets one from the fence; a refused commit takes it back with it.
    const std::string second = start(std::nullopt);
    sql("DELETE FROM execution_claims WHERE job_id = '" + second + "'");
    auto refused = facade->commit_run_step(StepCommitRequest{second, "a", Bytes{1}, 5, StepKind::Run}, "w9", 0,
                                           std::nullopt, {}, std::nullopt);
    EXPECT_TRUE(!refused && refused.error().is<QueueError::StepDivergence>());
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims WHERE job_id = '" + second + "'"), 0);
    EXPECT_FALSE(ok(facade->commit_run_step(StepCommitRequest{second, "a", Bytes{1}, 0, StepKind::Run}, "w9", 0,
                                            std::nullopt, {}, std::nullopt)));
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims WHERE job_id = '" + second + "' AND worker_id = 'w9'"), 1);
}

TEST_F(StepCommitTest, SleepParksTheJobAndKeepsItsFirstDeadline) {
    ok(commit(run("a", 0)));
    EXPECT_EQ(error_text(sleep("a", 0, 5000)),
              "step divergence on job " + job_id + " at position 0: expected a run step 'a', found a sleep step 'a'");

    auto first = ok(sleep("nap", 1, 5000));
    EXPECT_FALSE(first.already);
    EXPECT_EQ(first.wake_at, 5000);
    EXPECT_EQ(scalar("SELECT status FROM jobs"), 0);
    EXPECT_EQ(scalar("SELECT scheduled_at FROM jobs"), 5000);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE started_at IS NULL AND error IS NULL"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims"), 0);
    auto steps = ok(facade->load_steps(job_id, std::nullopt));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].kind, StepKind::Sleep);
    EXPECT_EQ(steps[1].wake_at, 5000);

    // A parked job is no longer Running: the fence refuses a second sleep of the old attempt.
    EXPECT_EQ(error_text(sleep("nap", 1, 9000)), "execution claim lost for job " + job_id);

    // The job wakes and runs again: the repeated sleep keeps the stored deadline.
    ASSERT_TRUE(ok(facade->dequeue({"q"}, 5000, std::string("ns1"), {})));
    epoch = ok(facade->claim_execution(job_id, "w1"));
    auto again = ok(sleep("nap", 1, 9000));
    EXPECT_TRUE(again.already);
    EXPECT_EQ(again.wake_at, 5000);
    EXPECT_EQ(step_rows(), 2);

    // A stored sleep without a deadline cannot be replayed.
    ASSERT_TRUE(ok(facade->dequeue({"q"}, 5000, std::string("ns1"), {})));
    epoch = ok(facade->claim_execution(job_id, "w1"));
    sql("UPDATE job_steps SET wake_at = NULL WHERE step_key = 'nap'");
    EXPECT_EQ(error_text(sleep("nap", 1, 9000)), "step divergence on job " + job_id +
                                                     " at position 1: expected a sleep step with a deadline, found "
                                                     "'nap' with none");
    EXPECT_EQ(scalar("SELECT status FROM jobs"), 1);  // rolled back: still Running, claim kept
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims"), 1);
}

}  // namespace
}  // namespace kestro::test
