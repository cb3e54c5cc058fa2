// The result handler applies an outcome only for the dispatch it came from, and keeps an outcome whose
// store write failed until it lands or turns out to be stale.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/scheduler/result_handler.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using test::LogCapture;
using test::ok;

class Fence : public test::SchedulerStoreTest {
protected:
    // Dequeues, claims and records the job in flight as a dispatch of this scheduler would; returns the
    // dispatch's epoch.
    std::uint64_t dispatch(const Job& job) {
        const auto epoch = static_cast<std::uint64_t>(run_as(job, state().owner));
        record_in_flight(state(), job.id, job.task_name, static_cast<std::uint32_t>(stored(job.id).retry_count), epoch);
        return epoch;
    }

    // The maintenance's timeout of the job's current attempt, as it hands it to the result handler.
    Result<ResultOutcome> time_out(const Job& job) {
        const Job now = stored(job.id);
        return result_handler::handle_result(
            state(), JobResult{JobResult::Failure{now.id, now.task_name, "job timed out after 1ms", 0, now.retry_count,
                                                  now.max_retries, true, true}});
    }

    template <class V>
    static bool is(const Result<ResultOutcome>& r) {
        return r && std::holds_alternative<V>(r->kind);
    }
};

// Late outcomes of an earlier attempt of each kind, as the pools report them.
struct LateOutcome {
    const char* name;
    JobResult (*make)(const Job& job, std::int32_t attempt, std::uint64_t epoch);
};
const LateOutcome kLate[] = {
    {"success",
     [](const Job& j, std::int32_t a, std::uint64_t e) {
         return JobResult{JobResult::Success{j.id, j.task_name, Bytes{1}, 1, a, e}};
     }},
    {"success without an epoch",
     [](const Job& j, std::int32_t a, std::uint64_t) {
         return JobResult{JobResult::Success{j.id, j.task_name, Bytes{1}, 1, a}};
     }},
    {"failure",
     [](const Job& j, std::int32_t a, std::uint64_t e) {
         return JobResult{JobResult::Failure{j.id, j.task_name, "boom", 1, a, 3, true, false, e}};
     }},
    {"prefork watchdog timeout",
     [](const Job& j, std::int32_t a, std::uint64_t e) {
         return JobResult{JobResult::Failure{j.id, j.task_name, "job timed out after 5ms", 1, a, 3, true, true, e}};
     }},
    {"cancellation",
     [](const Job& j, std::int32_t a, std::uint64_t e) {
         return JobResult{JobResult::Cancelled{j.id, j.task_name, 1, a, e}};
     }},
};

TEST_F(Fence, ALateOutcomeOfAnEarlierAttemptIsDroppedAndLeavesTheCurrentAttemptAlone) {
    for (const auto& late : kLate) {
        SCOPED_TRACE(late.name);
        LogCapture logs;
        const Job job = enqueue("t", late.name);
        const std::uint64_t first = dispatch(job);
        // The maintenance times attempt 0 out; the job is retried and dispatched again as attempt 1.
        ASSERT_TRUE(is<ResultOutcome::Retrying>(time_out(job)));
        sql("UPDATE jobs SET scheduled_at = 0 WHERE id = '" + job.id + "'");
        const std::uint64_t second = dispatch(job);
        ASSERT_EQ(stored(job.id).retry_count, 1);

        // Attempt 0's own outcome arrives late.
        auto out = result_handler::handle_result(state(), late.make(job, 0, first));
        EXPECT_TRUE(is<ResultOutcome::Superseded>(out)) << (out ? "" : out.error().message());
        EXPECT_TRUE(logs.contains("dropping superseded result for job " + job.id + " from attempt 0"));
        const Job running = stored(job.id);
        EXPECT_EQ(running.status, JobStatus::Running);
        EXPECT_EQ(running.retry_count, 1);
        // Attempt 1 still holds its in-flight slot, and its own success completes the job.
        EXPECT_EQ(in_flight_count(state()), 1u);
        auto done = result_handler::handle_results(
            state(), {JobResult{JobResult::Success{job.id, job.task_name, Bytes{2}, 1, 1, second}}});
        EXPECT_TRUE(is<ResultOutcome::Completed>(done.at(0)));
        EXPECT_EQ(stored(job.id).result, (Bytes{2}));
        EXPECT_TRUE(in_flight_is_empty(state()));
    }
}

TEST_F(Fence, AnOutcomeOfTheSameAttemptUnderAnEarlierEpochIsDropped) {
    // A job requeued while running is dispatched again at the same attempt under a new claim.
    const Job job = enqueue("t");
    const std::uint64_t first = dispatch(job);
    ok(storage->requeue_job(job.id, 0, std::nullopt));
    const std::uint64_t second = dispatch(job);
    ASSERT_NE(first, second);
    auto late = result_handler::handle_results(
        state(), {JobResult{JobResult::Success{job.id, job.task_name, Bytes{1}, 1, 0, first}}});
    EXPECT_TRUE(is<ResultOutcome::Superseded>(late.at(0)));
    EXPECT_EQ(stored(job.id).status, JobStatus::Running);
    EXPECT_EQ(in_flight_count(state()), 1u);
}

TEST_F(Fence, AnOutcomeForAJobNotInFlightHereStillMeetsTheStoresFence) {
    // Another worker runs attempt 1 of the job; this worker's maintenance timed out attempt 0 from a
    // stale read. Nothing here knows the claim, but the store still checks the attempt.
    LogCapture logs;
    const Job job = enqueue("t");
    run_as(job, "other-worker");
    ok(storage->retry_job(job.id, 0, EndingFence{0, "other-worker", std::nullopt}, std::nullopt));
    run_as(job, "other-worker");
    const JobResult stale_timeout{JobResult::Failure{job.id, job.task_name, "job timed out after 1ms", 0, 0, 3, true, true}};
    EXPECT_TRUE(is<ResultOutcome::Superseded>(result_handler::handle_result(state(), stale_timeout)));
    const Job running = stored(job.id);
    EXPECT_EQ(running.status, JobStatus::Running);
    EXPECT_EQ(running.retry_count, 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE worker_id = 'other-worker'"), 1);
    EXPECT_TRUE(ok(storage->get_job_errors(job.id, std::nullopt)).empty());  // nothing recorded for it

    // The timeout of the attempt that really runs is applied.
    EXPECT_TRUE(is<ResultOutcome::Retrying>(time_out(job)));
    EXPECT_EQ(stored(job.id).status, JobStatus::Pending);
}

// A write that fails (here an injected fault standing for "database is locked") is not lost: no outcome
// is reported for it, the job keeps its place in the drain, and the write lands once the store is back.
TEST_F(Fence, AnOutcomeWhoseWriteFailedIsAppliedAgainUntilItLands) {
    struct Case {
        const char* name;
        JobResult (*make)(const Job&);
        const char* fault;  // a trigger body's table and event
        JobStatus landed_as;
    };
    const Case cases[] = {
        {"success", [](const Job& j) { return JobResult{JobResult::Success{j.id, j.task_name, Bytes{5}, 1, 0}}; },
         "INSERT ON archived_jobs", JobStatus::Complete},
        {"cancellation", [](const Job& j) { return JobResult{JobResult::Cancelled{j.id, j.task_name, 1, 0}}; },
         "INSERT ON archived_jobs", JobStatus::Cancelled},
        {"retried failure",
         [](const Job& j) { return JobResult{JobResult::Failure{j.id, j.task_name, "boom", 1, 0, 3, true, false}}; },
         "UPDATE ON jobs", JobStatus::Pending},
        {"dead failure",
         [](const Job& j) { return JobResult{JobResult::Failure{j.id, j.task_name, "boom", 1, 0, 3, false, false}}; },
         "INSERT ON dead_letter", JobStatus::Dead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const Job job = enqueue("t", c.name);
        dispatch(job);
        sql(fmt::format("CREATE TRIGGER locked BEFORE {} BEGIN SELECT RAISE(ABORT, 'database is locked'); END", c.fault));
        auto out = result_handler::handle_results(state(), {c.make(job)});
        ASSERT_FALSE(out.at(0));  // an error: the result loop raises no event for it
        EXPECT_EQ(stored(job.id).status, JobStatus::Running);
        EXPECT_FALSE(in_flight_is_empty(state()));  // the drain waits for it
        EXPECT_TRUE(logs.contains("could not store the outcome of job " + job.id));

        result_handler::retry_unapplied(state());  // still failing, and not yet due anyway
        EXPECT_EQ(stored(job.id).status, JobStatus::Running);

        sql("DROP TRIGGER locked");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!in_flight_is_empty(state()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result_handler::retry_unapplied(state());
        }
        EXPECT_TRUE(in_flight_is_empty(state()));
        EXPECT_EQ(stored(job.id).status, c.landed_as);
        EXPECT_EQ(ok(storage->get_job_errors(job.id, std::nullopt)).size(),
                  std::holds_alternative<JobResult::Failure>(c.make(job).kind) ? 1u : 0u);
    }
}

// While the store refuses outcome writes, every kept outcome fails at each of its tries: the log has one
// line as the failures begin and one as the store takes them again, not a line per outcome and try.
TEST_F(Fence, OutcomesTheStoreRefusesAreLoggedAsOneRunNotPerOutcomeAndTry) {
    LogCapture logs;
    std::vector<Job> jobs;
    std::vector<JobResult> results;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(enqueue("t", "job " + std::to_string(i)));
        dispatch(jobs.back());
        results.push_back(JobResult{JobResult::Success{jobs.back().id, "t", Bytes{1}, 1, 0}});
    }
    sql("CREATE TRIGGER locked BEFORE INSERT ON archived_jobs BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    for (const auto& out : result_handler::handle_results(state(), results)) EXPECT_FALSE(out);
    // Tries at 100, 200 and 400 ms for each: nine failed writes or more within the second.
    const auto failing_until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < failing_until) {
        std::this_thread::sleep_for(20ms);
        result_handler::retry_unapplied(state());
    }
    sql("DROP TRIGGER locked");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!in_flight_is_empty(state()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        result_handler::retry_unapplied(state());
    }
    for (const auto& job : jobs) EXPECT_EQ(stored(job.id).status, JobStatus::Complete);

    std::vector<std::string> shown;  // what an INFO logger shows
    for (const auto& line : logs.lines())
        if (line.level <= log::Level::Info) shown.push_back(line.message);
    ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
    EXPECT_TRUE(shown[0].starts_with("could not store the outcome of job " + jobs[0].id)) << shown[0];
    EXPECT_NE(shown[0].find("the store failed an outcome write; 1 outcome kept"), std::string::npos) << shown[0];
    EXPECT_TRUE(shown[1].starts_with("the store answers again: outcome writes resumed after ")) << shown[1];
}

// A stop's last tries: every kept outcome is tried whatever its back-off, and what the store still refuses
// at the stop's end is dropped, logged, its job left claimed for the recovery.
TEST_F(Fence, AStopTriesEveryKeptOutcomeAndLeavesTheRestToTheRecovery) {
    LogCapture logs;
    const Job lands = enqueue("t", "lands");
    const Job left = enqueue("t", "left");
    dispatch(lands);
    dispatch(left);
    sql("CREATE TRIGGER locked BEFORE INSERT ON archived_jobs BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    for (const auto& out : result_handler::handle_results(
             state(), {JobResult{JobResult::Success{lands.id, "t", Bytes{1}, 1, 0}},
                       JobResult{JobResult::Success{left.id, "t", Bytes{1}, 1, 0}}}))
        ASSERT_FALSE(out);
    sql("DROP TRIGGER locked");
    sql(fmt::format("CREATE TRIGGER locked BEFORE INSERT ON archived_jobs WHEN NEW.id = '{}' BEGIN "
                    "SELECT RAISE(ABORT, 'database is locked'); END",
                    left.id));

    result_handler::retry_unapplied(state(), std::chrono::steady_clock::time_point::max());  // neither is due yet
    EXPECT_EQ(stored(lands.id).status, JobStatus::Complete);
    ASSERT_TRUE(result_handler::outcomes_kept(state()));

    EXPECT_EQ(result_handler::leave_unapplied(state(), "the store did not answer"), 1u);
    EXPECT_FALSE(result_handler::outcomes_kept(state()));
    EXPECT_EQ(stored(left.id).status, JobStatus::Running);
    EXPECT_EQ(ok(storage->get_job_errors(left.id, std::nullopt)).size(), 0u);
    EXPECT_TRUE(logs.contains("the outcome of job " + left.id));
    EXPECT_TRUE(logs.contains("was not stored before the worker stopped: the store did not answer"));
}

TEST_F(Fence, AKeptOutcomeIsDroppedOnceTheJobHasMovedOn) {
    LogCapture logs;
    const Job job = enqueue("t");
    dispatch(job);
    sql("CREATE TRIGGER locked BEFORE INSERT ON archived_jobs BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    ASSERT_FALSE(result_handler::handle_results(state(), {JobResult{JobResult::Success{job.id, "t", Bytes{5}, 1, 0}}}).at(0));
    sql("DROP TRIGGER locked");
    // Meanwhile another worker's maintenance timed the attempt out and retried it.
    ok(storage->retry_job(job.id, now_ms() + 60'000, EndingFence{0, std::nullopt, std::nullopt}, std::nullopt));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!in_flight_is_empty(state()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result_handler::retry_unapplied(state());
    }
    EXPECT_TRUE(in_flight_is_empty(state()));
    EXPECT_EQ(stored(job.id).status, JobStatus::Pending);
    EXPECT_TRUE(logs.contains("dropping superseded result for job " + job.id));
}

}  // namespace
}  // namespace kestro::scheduler
