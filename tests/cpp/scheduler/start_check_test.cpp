// The look a pool takes at a job's claim just before it starts it: a job held long enough for another
// worker to have taken it over, or past its attempt's deadline, is checked against the store.
#include <functional>

#include <gtest/gtest.h>

#include "core/scheduler/start_check.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using test::ok;

class StartCheckTest : public test::SchedulerStoreTest {
protected:
    // Taken, claimed and recorded in flight as the poll tick dispatches it: the job as the pool gets it.
    Job dispatch(const Job& queued) {
        const auto epoch = static_cast<std::uint64_t>(run_as(queued, state().owner));
        Job job = stored(queued.id);
        record_in_flight(state(), job.id, job.task_name, static_cast<std::uint32_t>(job.retry_count), epoch);
        return job;
    }
};

struct Case {
    const char* name;
    std::int64_t age_ms;  // how long after its claim the pool looks at the job
    // What happened to the job meanwhile, elsewhere.
    std::function<void(Storage&, const Job&)> meanwhile;
    StartVerdict verdict;
};

void nothing(Storage&, const Job&) {}

void taken_over(Storage& s, const Job& job) {
    ASSERT_TRUE(s.reclaim_execution(job.id, "worker-a", "worker-b").value_or(std::nullopt));
}

void retried(Storage& s, const Job& job) {
    ASSERT_TRUE(s.retry_job(job.id, 0, EndingFence{0, std::nullopt, std::nullopt}, std::nullopt));
}

void completed_elsewhere(Storage& s, const Job& job) {
    taken_over(s, job);
    ASSERT_TRUE(s.complete_job(job.id, std::nullopt, EndingFence{0, "worker-b", std::nullopt}, std::nullopt));
}

const Case kCases[] = {
    {"fresh claim", 50, nothing, StartVerdict::Start},
    {"old claim still held", kTakeOverAgeMs, nothing, StartVerdict::Start},
    {"old claim taken over", kTakeOverAgeMs, taken_over, StartVerdict::Superseded},
    {"old claim completed elsewhere", 40'000, completed_elsewhere, StartVerdict::Superseded},
    {"past its deadline, still held", 300'000, nothing, StartVerdict::TimedOut},
    {"past its deadline, retried", 300'000, retried, StartVerdict::Superseded},
};

TEST_F(StartCheckTest, VerdictsAndSlots) {
    state().owner = "worker-a";
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Job job = dispatch(enqueue("t", "q" + std::to_string(n++)));  // 300,000 ms timeout
        ASSERT_TRUE(job.started_at);
        c.meanwhile(*storage, job);
        const auto before = in_flight_count(state());
        EXPECT_EQ(check_start(state(), job, *job.started_at + c.age_ms), c.verdict);
        // Only a superseded job gives its in-flight slot back here; the others report an outcome.
        EXPECT_EQ(in_flight_count(state()), before - (c.verdict == StartVerdict::Superseded ? 1 : 0));
        forget_in_flight(state(), job.id);
    }
}

TEST_F(StartCheckTest, SupersededFreesOnlyItsOwnDispatch) {
    state().owner = "worker-a";
    const Job first = dispatch(enqueue("t"));
    taken_over(*storage, first);
    // The job came back to this worker under a newer dispatch (retried, dequeued again) before the old
    // copy was looked at: the old copy is superseded, the new dispatch keeps its slot.
    ok(storage->retry_job(first.id, 0, EndingFence{0, "worker-b", std::nullopt}, std::nullopt));
    const Job second = dispatch(first);
    EXPECT_EQ(check_start(state(), first, *first.started_at + kTakeOverAgeMs), StartVerdict::Superseded);
    ASSERT_EQ(in_flight_count(state()), 1u);
    EXPECT_EQ(find_in_flight(state(), second.id)->attempt, 1u);
    EXPECT_EQ(check_start(state(), second, *second.started_at + kTakeOverAgeMs), StartVerdict::Start);
}

// A worker whose last good heartbeat is old enough for the others to find it dead (its process was
// stopped) stamps a new one before it looks at its claim, however fresh the claim: a take-over then
// either sees the stamp and leaves the claim, or came first and is found here.
TEST_F(StartCheckTest, AHeldUpWorkerStampsItsHeartbeatBeforeItReadsItsClaim) {
    state().owner = "worker-a";
    ok(storage->register_worker(WorkerRegistration{.worker_id = "worker-a", .queues = "q"}));
    const std::string heartbeat = "SELECT last_heartbeat FROM workers WHERE worker_id = 'worker-a'";
    struct HeldUpCase {
        const char* name;
        void (*meanwhile)(Storage&, const Job&);
        StartVerdict verdict;
    };
    const HeldUpCase cases[] = {
        {"claim still held", nothing, StartVerdict::Start},
        {"claim taken over while it was stopped", taken_over, StartVerdict::Superseded},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("UPDATE workers SET last_heartbeat = 1000");
        state().heartbeat_stamped_at =
            (std::chrono::steady_clock::now() - std::chrono::minutes(1)).time_since_epoch().count();
        const Job job = dispatch(enqueue("t", "held" + std::to_string(n++)));
        c.meanwhile(*storage, job);
        const std::int64_t before = now_ms();
        EXPECT_EQ(check_start(state(), job, *job.started_at + 50), c.verdict);
        EXPECT_GE(scalar(heartbeat), before) << "stamped alive first";
        EXPECT_TRUE(heartbeat_fresh(state(), std::chrono::steady_clock::now()));
        forget_in_flight(state(), job.id);
    }
}

// A stopped worker's heartbeat thread may stamp it alive as it resumes before a pool looks at a job it
// held: the heartbeat is fresh then, but a lapse that ended since the claim reads the claim all the same.
TEST_F(StartCheckTest, ALapseOfTheHeartbeatSinceTheClaimReadsTheClaim) {
    state().owner = "worker-a";
    struct LapseCase {
        const char* name;
        std::int64_t lapse_after_claim_ms;  // when the last lapse ended, from the claim (none: no lapse)
        void (*meanwhile)(Storage&, const Job&);
        StartVerdict verdict;
    };
    const LapseCase cases[] = {
        {"no lapse (not read)", -1, taken_over, StartVerdict::Start},
        {"a lapse before the claim (not read)", -5, taken_over, StartVerdict::Start},
        {"a lapse since the claim, still held", 10, nothing, StartVerdict::Start},
        {"a lapse since the claim, taken over", 10, taken_over, StartVerdict::Superseded},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job = dispatch(enqueue("t", "lapse" + std::to_string(n++)));
        c.meanwhile(*storage, job);
        state().heartbeat_lapse_at_ms = c.lapse_after_claim_ms == -1 ? 0 : *job.started_at + c.lapse_after_claim_ms;
        ASSERT_TRUE(heartbeat_fresh(state(), std::chrono::steady_clock::now()));
        EXPECT_EQ(check_start(state(), job, *job.started_at + 50), c.verdict);
        forget_in_flight(state(), job.id);
    }
}

// A job in time as its check began, whose check's store calls then outlasted its deadline (the store slow, or
// away), goes back to the store uncounted at its own time and frees its slot. One already late as the check
// began, or whose check asked the store nothing, is judged as before.
TEST_F(StartCheckTest, AJobTheStoreCarriedPastItsDeadlineGoesBackUncounted) {
    state().owner = "worker-a";
    struct OutlastCase {
        const char* name;
        std::int64_t check_began_ms;  // from the claim; its 1.5 s limit ran out 0.5 s ago
        StartVerdict verdict;
        JobStatus status;
    };
    const OutlastCase cases[] = {
        {"in time as the check began, which read the store", 1200, StartVerdict::Superseded, JobStatus::Pending},
        {"in time as the check began, which read nothing", 500, StartVerdict::Start, JobStatus::Running},
        {"late as the check began", 1600, StartVerdict::TimedOut, JobStatus::Running},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = dispatch(enqueue("t", "outlast" + std::to_string(n++)));
        job.timeout_ms = 1500;
        job.started_at = now_ms() - 2000;
        const auto before = in_flight_count(state());
        EXPECT_EQ(check_start(state(), job, *job.started_at + c.check_began_ms), c.verdict);
        const Job now_stored = stored(job.id);
        EXPECT_EQ(now_stored.status, c.status);
        EXPECT_EQ(now_stored.retry_count, 0);
        EXPECT_EQ(in_flight_count(state()), before - (c.verdict == StartVerdict::Superseded ? 1 : 0));
        forget_in_flight(state(), job.id);
    }
}

TEST(StartCheckResult, TimedOutBeforeStart) {
    Job job;
    job.id = "j";
    job.task_name = "t";
    job.timeout_ms = 1500;
    job.retry_count = 2;
    job.max_retries = 4;
    const auto r = timed_out_before_start(job);
    const auto& f = std::get<JobResult::Failure>(r.kind);
    EXPECT_EQ(f.error, "job timed out after 1500ms before it started");
    EXPECT_EQ(f.retry_count, 2);
    EXPECT_EQ(f.max_retries, 4);
    EXPECT_TRUE(f.timed_out);
    EXPECT_TRUE(f.should_retry);
}

}  // namespace
}  // namespace kestro::scheduler
