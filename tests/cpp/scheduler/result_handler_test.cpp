#include <gtest/gtest.h>

#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/result_handler.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using test::LogCapture;
using test::ok;

class ResultHandler : public test::SchedulerStoreTest {
protected:
    // Dequeues, claims and records the job in flight as a dispatch of this scheduler would.
    void dispatch(const Job& job) {
        const auto epoch = run_as(job, state().owner);
        record_in_flight(state(), job.id, job.task_name, static_cast<std::uint32_t>(stored(job.id).retry_count),
                         static_cast<std::uint64_t>(epoch));
    }

    // The job as if `attempt` earlier attempts had failed: a failure names the attempt it ended.
    void at_attempt(const Job& job, std::int32_t attempt) {
        sql("UPDATE jobs SET retry_count = " + std::to_string(attempt) + " WHERE id = '" + job.id + "'");
    }

    static JobResult success(const Job& job) {
        return {JobResult::Success{job.id, job.task_name, Bytes{1, 2, 3}, 10, job.retry_count}};
    }
    static JobResult failure(const Job& job, std::int32_t retry_count, std::int32_t max_retries, bool should_retry = true) {
        return {JobResult::Failure{job.id, job.task_name, "boom", 10, retry_count, max_retries, should_retry, false}};
    }

    template <class V>
    static const V& as(const Result<ResultOutcome>& r) {
        if (!r) throw std::runtime_error(r.error().message());
        return std::get<V>(r->kind);
    }
};

TEST_F(ResultHandler, FailuresRetryWhileAttemptsAreLeftThenDeadLetter) {
    struct Case {
        const char* name;
        std::int32_t retry_count;
        std::int32_t max_retries;
        bool should_retry;
        bool retried;
    };
    const Case cases[] = {
        {"attempts left", 2, 3, true, true},
        {"last attempt", 3, 3, true, false},
        {"executor says no", 0, 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A queue per case: a retried job may be due at once (full jitter) and must not be the next
        // case's dequeue.
        const Job job = enqueue("t", c.name, 0, c.max_retries);
        at_attempt(job, c.retry_count);
        dispatch(job);
        auto out = result_handler::handle_result(state(), failure(job, c.retry_count, c.max_retries, c.should_retry));
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(in_flight_is_empty(state()));
        if (c.retried) {
            const auto& r = as<ResultOutcome::Retrying>(out);
            EXPECT_EQ(r.queue, c.name);
            EXPECT_EQ(r.retry_count, c.retry_count);
            const Job back = stored(job.id);
            EXPECT_EQ(back.status, JobStatus::Pending);
            EXPECT_EQ(back.retry_count, c.retry_count + 1);
        } else {
            const auto& d = as<ResultOutcome::Dead>(out);
            EXPECT_EQ(d.error, "boom");
            const auto left = ok(storage->get_job(job.id, std::nullopt));
            EXPECT_TRUE(!left || left->status != JobStatus::Running);
        }
        EXPECT_EQ(ok(storage->get_job_errors(job.id, std::nullopt)).size(), 1u);
    }
    EXPECT_EQ(ok(storage->dead_letters(10, 0, std::nullopt)).size(), 2u);
}

TEST_F(ResultHandler, RetryDelaysFollowTheListThenTheCappedExponential) {
    TaskConfig task;
    task.retry_delays_ms = std::vector<std::int64_t>{5'000, 30'000};
    task.retry_base_delay_ms = 1'000;
    task.max_retry_delay_ms = 300'000;
    state().task_configs["listed"] = task;
    const struct {
        std::int32_t attempt;
        std::int64_t lo, hi;
    } cases[] = {{0, 5'000, 5'000}, {1, 30'000, 30'000}, {2, 0, 4'000}};
    for (const auto& c : cases) {
        const Job job = enqueue("listed", "default", 0, 4);
        at_attempt(job, c.attempt);
        dispatch(job);
        const auto before = now_ms();
        ASSERT_TRUE(result_handler::handle_result(state(), failure(job, c.attempt, 4)));
        const auto after = now_ms();
        const Job back = stored(job.id);
        EXPECT_GE(back.scheduled_at, before + c.lo) << c.attempt;
        EXPECT_LE(back.scheduled_at, after + c.hi) << c.attempt;
    }
}

TEST_F(ResultHandler, AnExhaustedRetryBudgetDeadLettersWithItsMarker) {
    LogCapture logs;
    TaskConfig task;
    task.retry_budget = Rate{1, 0.001};
    state().task_configs["budgeted"] = task;
    // Without a namespace the bucket key is "retry::::budgeted"; empty it first.
    ASSERT_TRUE(ok(storage->acquire_rate_limit_token("retry::::budgeted", 1, 0.001)));
    const Job job = enqueue("budgeted");
    dispatch(job);
    auto out = result_handler::handle_result(state(), failure(job, 0, 3));
    as<ResultOutcome::Dead>(out);
    auto dead = ok(storage->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].metadata, "retry_budget_exhausted");
    EXPECT_FALSE(dead[0].shed);
    EXPECT_TRUE(logs.contains("retry budget exhausted for budgeted; dead-lettering " + job.id));
}

TEST_F(ResultHandler, ABatchWritesFailuresAndCancellationsBeforeSuccessesAndAnswersInInputOrder) {
    const Job a = enqueue("t");
    const Job b = enqueue("t");
    const Job c = enqueue("t");
    for (const auto* j : {&a, &b, &c}) dispatch(*j);
    std::vector<JobResult> batch{failure(a, 0, 3), success(b), JobResult{JobResult::Cancelled{c.id, c.task_name, 5}}};
    auto out = result_handler::handle_results(state(), std::move(batch));
    ASSERT_EQ(out.size(), 3u);
    as<ResultOutcome::Retrying>(out[0]);
    EXPECT_EQ(as<ResultOutcome::Completed>(out[1]).job_id, b.id);
    EXPECT_EQ(as<ResultOutcome::Cancelled>(out[2]).queue, "default");
    EXPECT_EQ(stored(b.id).status, JobStatus::Complete);
    EXPECT_EQ(stored(b.id).result, (Bytes{1, 2, 3}));
    EXPECT_EQ(stored(c.id).status, JobStatus::Cancelled);
    EXPECT_TRUE(in_flight_is_empty(state()));
}

TEST_F(ResultHandler, ABatchCompletionThatFailsCompletesItsSuccessesOneByOne) {
    // The batch call fails as a whole (here on one job's archive row): the other successes must still
    // be stored, with only that job reported as an error.
    LogCapture logs;
    const Job a = enqueue("t");
    const Job refused = enqueue("t");
    const Job c = enqueue("t");
    for (const auto* j : {&a, &refused, &c}) dispatch(*j);
    sql("CREATE TRIGGER refuse BEFORE INSERT ON archived_jobs WHEN NEW.id = '" + refused.id +
        "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    auto out = result_handler::handle_results(state(), {success(a), success(refused), success(c)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(as<ResultOutcome::Completed>(out[0]).job_id, a.id);
    EXPECT_FALSE(out[1]);
    EXPECT_EQ(as<ResultOutcome::Completed>(out[2]).job_id, c.id);
    EXPECT_EQ(stored(a.id).status, JobStatus::Complete);
    EXPECT_EQ(stored(c.id).status, JobStatus::Complete);
    EXPECT_EQ(stored(refused.id).status, JobStatus::Running);
    EXPECT_TRUE(logs.contains("batch complete failed; finalizing successes per job: "));
}

TEST_F(ResultHandler, TheFenceDropsLateResultsAndLetsUnknownOnesThrough) {
    LogCapture logs;
    const Job job = enqueue("t");
    dispatch(job);
    as<ResultOutcome::Completed>(result_handler::handle_results(state(), {success(job)})[0]);
    // A late duplicate finds the finished record, and the completed job is no longer Running.
    auto again = result_handler::handle_result(state(), failure(job, 0, 3));
    EXPECT_EQ(as<ResultOutcome::Superseded>(again).job_id, job.id);
    EXPECT_EQ(stored(job.id).status, JobStatus::Complete);
    EXPECT_TRUE(logs.contains("dropping superseded result for job " + job.id + " from attempt 0"));

    // A job this scheduler never dispatched still meets the store's fence: once its attempt has moved
    // on, a result naming the earlier attempt is dropped, and the other owner's run is left alone.
    const Job foreign = enqueue("t");
    run_as(foreign, "someone-else");
    ok(storage->retry_job(foreign.id, 0, EndingFence{0}, std::nullopt));
    run_as(foreign, "someone-else");
    as<ResultOutcome::Superseded>(result_handler::handle_result(state(), success(foreign)));
    EXPECT_EQ(stored(foreign.id).status, JobStatus::Running);
    // The result of the attempt that really runs there is applied.
    const JobResult current{JobResult::Success{foreign.id, foreign.task_name, std::nullopt, 1, 1}};
    as<ResultOutcome::Completed>(result_handler::handle_result(state(), current));
}

TEST_F(ResultHandler, AVanishedJobIsReportedDeadAndASleepOnlyFreesItsSlot) {
    // The maintenance hands such failures over without an in-flight entry; with one, the fence would
    // drop the result, since a missing job no longer holds its claim.
    LogCapture logs;
    const Job job = enqueue("t");
    run_as(job, state().owner);
    sql("DELETE FROM jobs WHERE id = '" + job.id + "'");
    auto out = result_handler::handle_result(state(), failure(job, 3, 3));
    EXPECT_EQ(as<ResultOutcome::Dead>(out).queue, "");
    EXPECT_TRUE(logs.contains("job " + job.id + " disappeared before DLQ move"));

    const Job sleeper = enqueue("t");
    dispatch(sleeper);
    record_in_flight(state(), sleeper.id, "t", 0, 999);  // a newer dispatch: the sleep skips the fence anyway
    auto slept = result_handler::handle_result(state(), JobResult{JobResult::Slept{sleeper.id, "t", 1234, 7}});
    EXPECT_EQ(as<ResultOutcome::Slept>(slept).wake_at, 1234);
    EXPECT_TRUE(in_flight_is_empty(state()));
    EXPECT_EQ(stored(sleeper.id).status, JobStatus::Running);  // nothing written
}

// A batch's successes move each task's breaker as if recorded one by one, on both SQL stores (PostgreSQL
// reads the records with the batch): an open breaker closes; a half-open one counts each probe success,
// its last one closing it; a closed one with no failure counted, and a task without a record, are left
// as they are.
class ResultHandlerBreakers : public ResultHandler, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        ResultHandler::SetUp();
        if (GetParam() == "postgres" && !use_postgres()) GTEST_SKIP() << "no PostgreSQL (run under make test)";
    }

    CircuitBreakerState breaker(const std::string& task) {
        auto r = ok(storage->get_circuit_breaker(task));
        EXPECT_TRUE(r) << task;
        return r ? *r : CircuitBreakerState{};
    }
};

TEST_P(ResultHandlerBreakers, ABatchOfSuccessesMovesEachBreakerAsOneByOne) {
    const BreakerSettings settings{.half_open_success_rate = 1.0, .threshold = 3, .half_open_max_probes = 2};
    CircuitBreakerState open = circuit_breaker::new_record("open", settings);
    open.state = CircuitBreakerState::kOpen;
    open.failure_count = 3;
    open.opened_at = now_ms();
    CircuitBreakerState half = circuit_breaker::new_record("half", settings);
    half.state = CircuitBreakerState::kHalfOpen;
    half.half_open_at = now_ms();
    half.half_open_probe_count = 2;
    for (const auto& r : {open, half, circuit_breaker::new_record("closed", settings)})
        ok(storage->save_circuit_breaker(r));

    std::vector<JobResult> batch;
    for (const char* task : {"open", "open", "half", "half", "closed", "none"}) {
        const Job job = enqueue(task);
        dispatch(job);
        batch.push_back(success(job));
    }
    for (const auto& out : result_handler::handle_results(state(), std::move(batch)))
        as<ResultOutcome::Completed>(out);
    EXPECT_EQ(breaker("open").state, CircuitBreakerState::kClosed);
    EXPECT_EQ(breaker("open").failure_count, 0);
    EXPECT_EQ(breaker("half").state, CircuitBreakerState::kClosed) << "the second probe success closes it";
    EXPECT_EQ(breaker("closed"), circuit_breaker::new_record("closed", settings));
    EXPECT_FALSE(ok(storage->get_circuit_breaker("none")));
}

INSTANTIATE_TEST_SUITE_P(Stores, ResultHandlerBreakers, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestro::scheduler
