// Recovery scans, claims under maintenance, locks, settings, rate limits, the worker registry and
// durable steps on every store.
#include <atomic>
#include <thread>
#include <utility>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

class MaintenanceSuite : public StoreSuite {};
KESTRO_ON_EVERY_STORE(MaintenanceSuite);

TEST_P(MaintenanceSuite, ExpiryTimeoutsAndOrphans) {
    NewJob expiring{.task_name = "t", .queue = "q"};
    expiring.expires_at = now_ms() - 10;
    expiring.scheduled_at = now_ms() + 60'000;
    const Job expired = ok(store->enqueue(expiring));
    EXPECT_EQ(ok(store->expire_pending_jobs(now_ms())), 1u);
    auto got = ok(store->get_job(expired.id, std::nullopt));
    EXPECT_EQ(got->status, JobStatus::Cancelled);
    EXPECT_EQ(got->error, "expired");

    // A timed-out job comes with the owner and epoch of its claim; a time limit of 0 or one past the
    // end of time is no deadline.
    const Job job = enqueue();
    ASSERT_TRUE(dequeue());
    for (std::int64_t no_limit : {std::int64_t{0}, INT64_MAX}) {
        NewJob unlimited{.task_name = "t", .queue = "unlimited"};
        unlimited.timeout_ms = no_limit;
        ok(store->enqueue(unlimited));
        ASSERT_TRUE(dequeue("unlimited"));
    }
    EXPECT_TRUE(ok(store->timed_out_jobs(now_ms(), std::nullopt)).empty());
    auto timed_out = ok(store->timed_out_jobs(now_ms() + 120'000, std::nullopt));
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].job.id, job.id);
    EXPECT_FALSE(timed_out[0].owner) << "no claim yet";

    const auto epoch = ok(store->claim_execution(job.id, "dead-worker"));
    ASSERT_TRUE(epoch);
    timed_out = ok(store->timed_out_jobs(now_ms() + 120'000, std::nullopt));
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].owner, "dead-worker");
    EXPECT_EQ(timed_out[0].epoch, *epoch);
    EXPECT_TRUE(ok(store->timed_out_jobs(now_ms() + 120'000, "another-namespace")).empty());
    EXPECT_TRUE(ok(store->orphaned_jobs({"dead-worker"}, now_ms(), std::nullopt)).empty());
    auto orphans = ok(store->orphaned_jobs({"someone-else"}, now_ms(), std::nullopt));
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].owner, "dead-worker");
    EXPECT_FALSE(ok(store->reclaim_execution(job.id, "not-the-owner", "me")));
    EXPECT_TRUE(ok(store->reclaim_execution(job.id, "dead-worker", "me")));
    EXPECT_TRUE(ok(store->check_fence(job.id, "dead-worker", 0, std::nullopt, std::nullopt)));
}

TEST_P(MaintenanceSuite, ClaimPurgeNeverDropsTheClaimOfARunningJob) {
    const Job job = enqueue();
    ASSERT_TRUE(dequeue());
    ASSERT_TRUE(ok(store->claim_execution(job.id, "w1")));
    (void)ok(store->purge_execution_claims(now_ms() + 10'000));
    EXPECT_EQ(ok(store->orphaned_jobs({"other"}, now_ms(), std::nullopt)).size(), 1u)
        << "the Running job stays visible to orphan recovery";
}

// The recovery searches: Running jobs with no claim that started before a cutoff, and Running jobs an
// owner claimed before an instant (an earlier process under the same id, or a take whose answer was
// lost), each with its claim's epoch.
TEST_P(MaintenanceSuite, RecoverySearchesForUnclaimedAndOwnRunningJobs) {
    const Job unclaimed = enqueue();
    const Job mine = enqueue();
    const Job theirs = enqueue();
    const Job handed_back = enqueue();
    const Job taken_over = enqueue();
    const std::int64_t before = now_ms() - 1;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(dequeue());
    std::int64_t mine_epoch = 0;
    for (const auto& [job, owner] : {std::pair{&mine, "w"}, std::pair{&theirs, "v"}, std::pair{&handed_back, "w"},
                                     std::pair{&taken_over, "w"}}) {
        auto epoch = ok(store->claim_execution(job->id, owner));
        ASSERT_TRUE(epoch);
        if (job == &mine) mine_epoch = *epoch;
    }
    ok(store->reschedule_job(handed_back.id, now_ms() + 60'000, std::nullopt));
    ASSERT_TRUE(ok(store->reclaim_execution(taken_over.id, "w", "v")));
    const std::int64_t after = now_ms() + 1;

    auto ids = [](const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.id);
        return out;
    };
    EXPECT_EQ(ids(ok(store->unclaimed_running_jobs(after, std::nullopt))), std::vector<std::string>{unclaimed.id});
    EXPECT_TRUE(ok(store->unclaimed_running_jobs(before, std::nullopt)).empty()) << "started after the cutoff";
    EXPECT_TRUE(ok(store->unclaimed_running_jobs(after, "tenant")).empty());
    auto held = ok(store->running_jobs_claimed_before("w", after, std::nullopt));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].job.id, mine.id);
    EXPECT_EQ(held[0].epoch, mine_epoch);
    EXPECT_TRUE(ok(store->running_jobs_claimed_before("w", before, std::nullopt)).empty()) << "claimed after the instant";
    EXPECT_TRUE(ok(store->running_jobs_claimed_before("w", after, "tenant")).empty());

    // Taken over by the same owner: a new claim, a new epoch, a new claim time.
    const std::int64_t renewed = *ok(store->reclaim_execution(mine.id, "w", "w"));
    held = ok(store->running_jobs_claimed_before("w", now_ms() + 1, std::nullopt));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].epoch, renewed);
}

TEST_P(MaintenanceSuite, LocksSettingsAndRateLimits) {
    EXPECT_TRUE(ok(store->acquire_lock("L", "a", 60'000)));
    EXPECT_FALSE(ok(store->acquire_lock("L", "b", 60'000)));
    EXPECT_FALSE(ok(store->acquire_lock("L", "a", 60'000))) << "not re-entrant";
    EXPECT_TRUE(ok(store->extend_lock("L", "a", 60'000)));
    EXPECT_FALSE(ok(store->release_lock("L", "b")));
    EXPECT_EQ(ok(store->get_lock_info("L"))->owner_id, "a");
    EXPECT_TRUE(ok(store->release_lock("L", "a")));
    EXPECT_FALSE(ok(store->get_lock_info("L")));
    EXPECT_TRUE(ok(store->acquire_lock("E", "a", 0)));
    EXPECT_TRUE(ok(store->acquire_lock("E", "b", 60'000))) << "a lease of 0 ms has ended";
    EXPECT_TRUE(ok(store->acquire_lock("F", "a", 0)));
    EXPECT_LE(ok(store->reap_expired_locks(now_ms() + 1)), 1u);  // Redis may have expired it already
    EXPECT_FALSE(ok(store->get_lock_info("F")));
    EXPECT_TRUE(ok(store->get_lock_info("E")));

    EXPECT_TRUE(ok(store->set_setting_if("s", std::nullopt, "1")));
    EXPECT_FALSE(ok(store->set_setting_if("s", std::nullopt, "2")));
    EXPECT_FALSE(ok(store->set_setting_if("s", std::string("stale"), "2")));
    EXPECT_TRUE(ok(store->set_setting_if("s", std::string("1"), "2")));
    EXPECT_EQ(ok(store->get_setting("s")), "2");
    EXPECT_TRUE(ok(store->delete_setting("s")));
    EXPECT_FALSE(ok(store->delete_setting("s")));

    std::vector<bool> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(ok(store->acquire_rate_limit_token("bucket", 3, 0)));
    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false}));
}

// The take-over of a dead worker's claim (the reap's, with the cutoff it judged the registry by) looks
// at the owner's heartbeat again as it moves the claim; without a cutoff (a worker's own earlier or
// stranded claims) the heartbeat is not looked at.
TEST_P(MaintenanceSuite, TakingOverADeadOwnersClaimRechecksItsHeartbeat) {
    ok(store->register_worker(WorkerRegistration{.worker_id = "a", .queues = "q"}));
    auto heartbeat_of_a = [&] {
        for (const auto& w : ok(store->list_workers()))
            if (w.worker_id == "a") return w.last_heartbeat;
        ADD_FAILURE() << "a is not registered";
        return std::int64_t{0};
    };
    // A job of its own queue, claimed by `owner`.
    auto claimed_by = [&](const std::string& owner, const std::string& queue) {
        const Job job = enqueue(queue);
        EXPECT_TRUE(dequeue(queue));
        EXPECT_TRUE(ok(store->claim_execution(job.id, owner)));
        return job;
    };

    // The reap read the registry and found a dead; a stamped itself alive before the take-over.
    const Job resumed = claimed_by("a", "resumed");
    const std::int64_t cutoff = heartbeat_of_a() + 1;
    EXPECT_TRUE(ok(store->live_workers(cutoff)).empty());
    EXPECT_EQ(ok(store->orphaned_jobs({"r"}, now_ms(), std::nullopt)).size(), 1u);
    while (now_ms() < cutoff) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok(store->worker_heartbeat("a", std::nullopt));
    EXPECT_FALSE(ok(store->reclaim_execution(resumed.id, "a", "r", cutoff)));
    EXPECT_FALSE(ok(store->check_fence(resumed.id, "a", 0, std::nullopt, std::nullopt))) << "still a's claim";

    struct Case {
        const char* name;
        std::string owner;
        std::optional<std::int64_t> cutoff;
        bool taken;
    };
    const std::int64_t beat = heartbeat_of_a();
    const Case cases[] = {
        {"heartbeat at the cutoff", "a", beat, false},
        {"heartbeat before the cutoff", "a", beat + 1, true},
        {"no registry entry", "gone", now_ms(), true},
        {"no cutoff", "a", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job = claimed_by(c.owner, c.name);
        EXPECT_FALSE(ok(store->reclaim_execution(job.id, "someone-else", "r", c.cutoff))) << "not the owner";
        const auto epoch = ok(store->reclaim_execution(job.id, c.owner, "r", c.cutoff));
        EXPECT_EQ(epoch.has_value(), c.taken);
        EXPECT_EQ(ok(store->check_fence(job.id, c.owner, 0, std::nullopt, std::nullopt)), c.taken);
    }
}

TEST_P(MaintenanceSuite, WorkerRegistry) {
    WorkerRegistration w{.worker_id = "w1", .queues = "a,b", .threads = 4};
    ok(store->register_worker(w));
    auto listed = ok(store->list_workers());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].queues, "a,b");
    EXPECT_EQ(listed[0].status, "active");
    EXPECT_FALSE(listed[0].tags);
    EXPECT_EQ(ok(store->live_workers(now_ms() - 30'000)), std::vector<std::string>{"w1"});
    EXPECT_TRUE(ok(store->live_workers(now_ms() + 60'000)).empty());
    ok(store->unregister_worker("w1"));
    EXPECT_TRUE(ok(store->list_workers()).empty());
}

TEST_P(MaintenanceSuite, DurableStepsUnderTheClaim) {
    const Job job = enqueue();
    ASSERT_TRUE(dequeue());
    const auto epoch = ok(store->claim_execution(job.id, "w1"));
    const StepCommitRequest step{job.id, "s0", Bytes{1, 2}, 0, StepKind::Run};
    EXPECT_FALSE(ok(store->commit_run_step(step, "w1", 0, epoch, {}, std::nullopt)));
    EXPECT_TRUE(ok(store->commit_run_step(step, "w1", 0, epoch, {}, std::nullopt))) << "a repeat writes nothing";
    StepCommitRequest other = step;
    other.result = Bytes{7};
    auto diverged = store->commit_run_step(other, "w1", 0, epoch, {}, std::nullopt);
    ASSERT_FALSE(diverged);
    EXPECT_TRUE(diverged.error().is<QueueError::StepDivergence>());
    auto lost = store->commit_run_step(StepCommitRequest{job.id, "s1", Bytes{}, 1, StepKind::Run}, "w2", 0, epoch, {},
                                       std::nullopt);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().is<QueueError::ExecutionClaimLost>());

    const std::int64_t wake = now_ms() + 60'000;
    auto slept = ok(store->commit_sleep_step(StepCommitRequest{job.id, "nap", std::nullopt, 1, StepKind::Sleep}, "w1",
                                             0, epoch, wake, {}, std::nullopt));
    EXPECT_FALSE(slept.already);
    EXPECT_EQ(slept.wake_at, wake);
    auto pending = ok(store->get_job(job.id, std::nullopt));
    EXPECT_EQ(pending->status, JobStatus::Pending);
    EXPECT_EQ(pending->scheduled_at, wake);
    auto steps = ok(store->load_steps(job.id, std::nullopt));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].result, (Bytes{1, 2}));
    EXPECT_EQ(steps[1].kind, StepKind::Sleep);
}

// A heartbeat being written on PostgreSQL while a reap takes that worker's claim over: the take-over
// waits for the heartbeat's commit and judges the owner by it. (SQLite's write lock and Redis's script
// run one of the two wholly before the other.) A second session holds the heartbeat's update open.
class ClaimTakeOverRaceSuite : public PgSessionSuite {};
KESTRO_ON_STORES(ClaimTakeOverRaceSuite, Postgres);

TEST_P(ClaimTakeOverRaceSuite, ATakeOverWaitsForAHeartbeatBeingWrittenAndJudgesByIt) {
    struct Case {
        const char* name;
        bool fresh;  // the heartbeat being written makes the owner alive again
    };
    ok(store->register_worker(WorkerRegistration{.worker_id = "a", .queues = "q"}));
    postgres::PgConnection worker = connect();
    ASSERT_TRUE(worker.execute_raw("SET search_path TO " + postgres::quote_pg_identifier(schema_)));
    const auto worker_pid = pids(worker, "SELECT pg_backend_pid()");
    ASSERT_EQ(worker_pid.size(), 1u);
    for (const Case c : {Case{"fresh", true}, Case{"stale", false}}) {
        SCOPED_TRACE(c.name);
        const Job job = enqueue(c.name);
        ASSERT_TRUE(dequeue(c.name));
        ASSERT_TRUE(ok(store->claim_execution(job.id, "a")));
        // Found dead by the reap: its committed heartbeat is long past the cutoff.
        ASSERT_TRUE(worker.execute_raw("UPDATE workers SET last_heartbeat = 1000 WHERE worker_id = 'a'"));
        const std::int64_t cutoff = now_ms() - 30'000;

        ASSERT_TRUE(worker.begin());
        ASSERT_TRUE(worker.execute_raw(fmt::format("UPDATE workers SET last_heartbeat = {} WHERE worker_id = 'a'",
                                                   c.fresh ? now_ms() : 2000)));
        std::optional<Result<std::optional<std::int64_t>>> taken;
        std::thread reap([&] { taken = store->reclaim_execution(job.id, "a", "r", cutoff); });
        const bool waited = eventually([&] { return !blocked_by(worker_pid).empty(); });
        ASSERT_TRUE(worker.commit());
        reap.join();
        ASSERT_TRUE(waited) << "the take-over never waited for the heartbeat being written";
        EXPECT_EQ(ok(std::move(*taken)).has_value(), !c.fresh);
        EXPECT_EQ(ok(store->check_fence(job.id, "a", 0, std::nullopt, std::nullopt)), !c.fresh);
    }
}

// A worker reaped from the registry while it was held up registers again and reads its claim, while a
// take-over that found no registry entry for it is moving that claim: the registration waits for the
// move, so the worker reads the claim as taken and only the new owner runs the job. A second session
// holds the claim's row, keeping the take-over open after its registry read.
TEST_P(ClaimTakeOverRaceSuite, AReRegistrationWaitsForATakeOverThatFoundNoEntry) {
    const Job job = enqueue();
    ASSERT_TRUE(dequeue());
    ASSERT_TRUE(ok(store->claim_execution(job.id, "a")));
    postgres::PgConnection holder = connect();
    ASSERT_TRUE(holder.execute_raw("SET search_path TO " + postgres::quote_pg_identifier(schema_)));
    const auto holder_pid = pids(holder, "SELECT pg_backend_pid()");
    ASSERT_EQ(holder_pid.size(), 1u);
    ASSERT_TRUE(holder.begin());
    ASSERT_TRUE(holder.execute_raw(
        fmt::format("SELECT 1 FROM execution_claims WHERE job_id = '{}' FOR UPDATE", job.id)));

    std::optional<Result<std::optional<std::int64_t>>> taken;
    std::thread reap([&] { taken = store->reclaim_execution(job.id, "a", "r", now_ms()); });
    std::vector<std::int64_t> reap_pid;
    const bool reap_waits = eventually([&] { return !(reap_pid = blocked_by(holder_pid)).empty(); });

    // The worker stamps itself alive, finds no entry, registers again, then reads its claim.
    std::atomic<bool> worker_done{false};
    std::optional<Result<bool>> stale;
    std::thread worker([&] {
        EXPECT_FALSE(ok(store->worker_heartbeat("a", std::nullopt)));
        ok(store->register_worker(WorkerRegistration{.worker_id = "a", .queues = "q"}));
        stale = store->check_fence(job.id, "a", 0, std::nullopt, std::nullopt);
        worker_done = true;
    });
    const bool worker_waits =
        reap_waits && eventually([&] { return worker_done || !blocked_by(reap_pid).empty(); }) && !worker_done;
    ASSERT_TRUE(holder.commit());
    reap.join();
    worker.join();
    ASSERT_TRUE(reap_waits) << "the take-over never reached the claim";
    EXPECT_TRUE(worker_waits) << "the registration did not wait for the take-over";
    const bool moved = ok(std::move(*taken)).has_value();
    const bool worker_runs = !ok(std::move(*stale));
    EXPECT_NE(moved, worker_runs) << "moved: " << moved << ", the worker runs it too: " << worker_runs;
    EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace kestro::test
