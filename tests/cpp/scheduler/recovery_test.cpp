// Orphan recovery beyond dead owners: jobs an earlier process under the same worker id left claimed,
// jobs left Running under this worker's own claim that no dispatch of it holds, and jobs left Running
// without any claim. The last two never started (a job starts only in a dispatch of its claim's owner),
// and go back uncounted.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;
using test::ok;

class Recovery : public test::ReapEveryTickTest {
protected:
    void tick() { maintenance_tick(state(), counters); }

    // The job was failed once by the recovery with `error` and waits for its retry.
    void expect_recovered(const Job& job, const std::string& error) {
        const Job back = stored(job.id);
        EXPECT_EQ(back.status, JobStatus::Pending);
        EXPECT_EQ(back.retry_count, 1);
        auto errors = ok(storage->get_job_errors(job.id, std::nullopt));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].error, error);
    }
    // The job is Pending again at `at` (its own time unless named), uncounted, with no error.
    void expect_given_back(const Job& job, std::optional<std::int64_t> at = std::nullopt) {
        const Job back = stored(job.id);
        EXPECT_EQ(back.status, JobStatus::Pending);
        EXPECT_EQ(back.retry_count, 0);
        EXPECT_EQ(back.scheduled_at, at.value_or(job.scheduled_at));
        EXPECT_TRUE(ok(storage->get_job_errors(job.id, std::nullopt)).empty());
    }
    void expect_untouched(const Job& job) {
        EXPECT_EQ(stored(job.id).status, JobStatus::Running);
        EXPECT_TRUE(ok(storage->get_job_errors(job.id, std::nullopt)).empty());
    }

    MaintenanceCounters counters;
};

TEST_F(Recovery, ClaimsOfAnEarlierProcessUnderTheSameIdAreRecovered) {
    // The previous process of worker "w1" claimed a job and was killed; a new one starts under "w1".
    const Job left_behind = enqueue("t");
    run_as(left_behind, "w1");
    std::this_thread::sleep_for(5ms);
    state().owner = "w1";
    const Job mine = enqueue("t");
    run_as(mine, "w1");

    tick();
    expect_recovered(left_behind, "worker w1 died; recovering in-flight job");
    expect_untouched(mine);
    tick();  // recovered once only
    EXPECT_EQ(ok(storage->get_job_errors(left_behind.id, std::nullopt)).size(), 1u);
}

TEST_F(Recovery, OwnClaimsNoDispatchHoldsGoBackUncountedAfterTheGrace) {
    state().owner = "w1";
    state().started_at_ms = now_ms() - 10 * kOwnClaimGraceMs;  // this run has gone on for a while
    // A take whose commit landed but whose answer was lost: claimed under "w1", never in flight.
    const Job lost = enqueue("t");
    run_as(lost, "w1");
    const Job running = enqueue("t");
    record_in_flight(state(), running.id, "t", 0, claim_epoch(run_as(running, "w1")));
    // Finished here under this very claim: its outcome is being stored.
    const Job storing = enqueue("t");
    record_in_flight(state(), storing.id, "t", 0, claim_epoch(run_as(storing, "w1")));
    ASSERT_TRUE(finish_in_flight(state(), storing.id));
    // Finished here under an earlier claim, then taken again by the lost take.
    const Job again = enqueue("t");
    record_in_flight(state(), again.id, "t", 0, claim_epoch(run_as(again, "w1") ^ 1));
    ASSERT_TRUE(finish_in_flight(state(), again.id));
    // Claimed, and its hand-back found the store away: kept here, to be written again later still.
    const Job kept = enqueue("t");
    const std::int64_t kept_at = now_ms() + 123'000;
    run_as(kept, "w1");
    state().unreturned.push_back({JobHandBack{kept.id, kept_at, EndingFence{.attempt = 0, .owner = "w1"}}, 3,
                                  std::chrono::steady_clock::now() + 1h});

    tick();
    for (const auto* job : {&lost, &running, &storing, &again, &kept}) expect_untouched(*job);  // within the grace

    sql("UPDATE execution_claims SET claimed_at = claimed_at - " + std::to_string(kOwnClaimGraceMs + 1));
    tick();
    expect_given_back(lost);
    expect_given_back(again);
    expect_given_back(kept, kept_at);  // at the kept hand-back's time, and that hand-back is dropped
    EXPECT_TRUE(state().unreturned.empty());
    expect_untouched(running);
    expect_untouched(storing);
    EXPECT_EQ(in_flight_count(state()), 1u) << "only the running job's dispatch stays in flight";
}

TEST_F(Recovery, ARunningJobWithoutAClaimGoesBackUncountedAfterTheGracePeriod) {
    const Job unclaimed = enqueue("t");
    ASSERT_TRUE(ok(storage->dequeue({"default"}, now_ms(), std::nullopt, {})));  // its dispatcher died here
    tick();
    expect_untouched(unclaimed);  // its dispatcher may be about to claim it

    sql("UPDATE jobs SET started_at = started_at - " + std::to_string(kUnclaimedGraceMs + 1));
    tick();
    expect_given_back(unclaimed);
    EXPECT_TRUE(in_flight_is_empty(state()));
}

TEST_F(Recovery, TheClaimOfAJobRunningForOverAnHourSurvivesTheReap) {
    // A long job of a dead worker: its hour-old claim must stay for the orphan search to find it.
    const Job long_job = enqueue("t");
    run_as(long_job, "dead-worker");
    age_claim(long_job);
    sql("UPDATE execution_claims SET claimed_at = claimed_at - " + std::to_string(kClaimPurgeAgeMs + 1000));
    tick();
    expect_recovered(long_job, "worker dead-worker died; recovering in-flight job");
}

// A job past its deadline is failed by the reap only when no live worker may still be running it: a
// retry started beside a running attempt would run the job twice at once. A job this worker's pool holds
// and has not started is not running anywhere: it ends at its deadline, and its start is refused after.
// A job taken that no dispatch ever held (unclaimed, or under this run's claim alone) never started: it
// goes back uncounted.
TEST_F(Recovery, AJobPastItsDeadlineIsFailedOnlyWhenNoLiveWorkerRunsIt) {
    state().owner = "w1";
    state().started_at_ms = now_ms() - 1'000'000;  // every claim below is of this run
    state().pool_stops_late_jobs = true;
    ok(storage->register_worker(WorkerRegistration{.worker_id = "live-worker", .queues = "default"}));
    const Job theirs = enqueue("t");   // the live worker stops it itself
    run_as(theirs, "live-worker");
    const Job orphan = enqueue("t");   // its owner is gone: nothing runs it any more
    run_as(orphan, "dead-worker");
    const Job held = enqueue("t");     // this worker's pool runs it and stops it at its deadline
    record_in_flight(state(), held.id, "t", 0, claim_epoch(run_as(held, "w1")));
    ASSERT_TRUE(mark_started(state(), held.id, 0));
    const Job waiting = enqueue("t");  // this worker's pool holds it, not started (waiting for a slot)
    record_in_flight(state(), waiting.id, "t", 0, claim_epoch(run_as(waiting, "w1")));
    const Job unheld = enqueue("t");   // claimed by this worker, in no dispatch of it
    run_as(unheld, "w1");
    const Job unclaimed = enqueue("t");
    ASSERT_TRUE(ok(storage->dequeue({"default"}, now_ms(), std::nullopt, {})));
    for (const auto* job : {&theirs, &orphan, &held, &waiting, &unheld, &unclaimed}) age_claim(*job, 300'001);

    tick();
    const std::string timed_out = "job timed out after 300000ms";
    expect_untouched(theirs);
    expect_untouched(held);
    expect_recovered(orphan, timed_out);
    expect_recovered(waiting, timed_out + " before it started");
    expect_given_back(unheld);
    expect_given_back(unclaimed);
    EXPECT_EQ(in_flight_count(state()), 1u);
    // The pool reaching the ended job drops it: it neither starts nor reports it.
    EXPECT_FALSE(mark_started(state(), waiting.id, 0));
    EXPECT_FALSE(mark_ended_unstarted(state(), waiting.id, 0, PhaseMover::Pool));
    // A started one is the pool's to end, not the reap's.
    EXPECT_FALSE(mark_ended_unstarted(state(), held.id, 0, PhaseMover::Reap));

    // A pool that leaves its jobs' deadlines to the reap gets them failed here.
    state().pool_stops_late_jobs = false;
    tick();
    expect_recovered(held, timed_out);
    expect_untouched(theirs);
    EXPECT_TRUE(in_flight_is_empty(state()));
}

// The pool's start and the reap's ending of an unstarted dispatch exclude each other, in either order,
// and a later dispatch of the job (its retry) is not confused with the earlier one.
TEST_F(Recovery, AStartAndTheEndingOfAnUnstartedDispatchExcludeEachOther) {
    struct Case {
        const char* name;
        bool started_first;
    };
    for (const Case c : {Case{"start first", true}, Case{"reap first", false}}) {
        SCOPED_TRACE(c.name);
        const Job job = enqueue("t");
        record_in_flight(state(), job.id, "t", 0, 1);
        if (c.started_first) {
            EXPECT_TRUE(mark_started(state(), job.id, 0));
            EXPECT_FALSE(mark_ended_unstarted(state(), job.id, 0, PhaseMover::Reap));
            EXPECT_TRUE(mark_started(state(), job.id, 0));  // asking twice changes nothing
        } else {
            EXPECT_TRUE(mark_ended_unstarted(state(), job.id, 0, PhaseMover::Reap));
            EXPECT_FALSE(mark_started(state(), job.id, 0));
            EXPECT_FALSE(mark_ended_unstarted(state(), job.id, 0, PhaseMover::Reap));
        }
        EXPECT_FALSE(mark_started(state(), job.id, 1));  // a job object of another attempt than the one in flight
        record_in_flight(state(), job.id, "t", 1, 2);    // the retry, dispatched again
        EXPECT_TRUE(mark_started(state(), job.id, 1));
        forget_in_flight(state(), job.id);
    }
}

}  // namespace
}  // namespace kestro::scheduler
