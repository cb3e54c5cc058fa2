// What keeps a running worker alive to the others (its heartbeat), and where the jobs of a stopped pool go.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <memory>
#include <thread>

#include "core/scheduler/heartbeat.hpp"
#include "core/scheduler/start_check.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;
using test::ok;

using WorkerStop = test::SchedulerStoreTest;

TEST_F(WorkerStop, TheMaintenanceStampsTheOwnersHeartbeatOncePerPeriod) {
    config.reap_interval_ticks = 0;
    config.periodic_interval_ticks = 0;
    config.cleanup_interval_ticks = 0;
    config.dlq_auto_retry_interval_ticks = 0;
    const std::string owner = state().owner;
    ok(storage->register_worker(WorkerRegistration{.worker_id = owner, .queues = "default"}));
    sql("UPDATE workers SET last_heartbeat = 1000");
    const std::string heartbeat = "SELECT last_heartbeat FROM workers WHERE worker_id = '" + owner + "'";

    MaintenanceCounters counters;
    maintenance_tick(state(), counters);
    EXPECT_EQ(scalar(heartbeat), 1000) << "stamped again within the period";

    counters.heartbeat_at -= kHeartbeatPeriod;
    maintenance_tick(state(), counters);
    EXPECT_EQ(scalar(heartbeat), 1000) << "stamped again within a period of the heartbeat thread's stamp";

    counters.heartbeat_at -= kHeartbeatPeriod;
    state().heartbeat_stamped_at.store((std::chrono::steady_clock::now() - kHeartbeatPeriod).time_since_epoch().count());
    const std::int64_t before = now_ms();
    const auto tick_started = std::chrono::steady_clock::now();
    maintenance_tick(state(), counters);
    EXPECT_GE(scalar(heartbeat), before);
    EXPECT_GE(counters.heartbeat_at, tick_started) << "the period restarts at this stamp";
}

// A stamp that lands once the heartbeat had gone stale (a stop the heartbeat thread woke from first) marks
// every store call begun before it as held up, though the heartbeat is fresh again when the call's answer
// is looked at; a call begun after it, or one during which the stamps kept the heartbeat fresh, is not.
TEST_F(WorkerStop, AStampAfterTheHeartbeatWentStaleCountsALapse) {
    const auto long_ago = [] {
        return (std::chrono::steady_clock::now() - std::chrono::milliseconds(kTakeOverAgeMs)).time_since_epoch().count();
    };
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const HeartbeatMark mark = heartbeat_mark(state());
    ASSERT_TRUE(stamp_heartbeat(state()));
    EXPECT_FALSE(held_up_since(state(), mark, now())) << "kept fresh throughout";
    EXPECT_FALSE(lapsed_since(state(), state().started_at_ms));

    state().heartbeat_stamped_at.store(long_ago());
    EXPECT_TRUE(held_up_since(state(), mark, now())) << "stale now";
    const std::int64_t before = now_ms();
    ASSERT_TRUE(stamp_heartbeat(state()));
    EXPECT_TRUE(heartbeat_fresh(state(), now()));
    EXPECT_TRUE(held_up_since(state(), mark, now())) << "the lapse outlives the stamp that ended it";
    EXPECT_TRUE(lapsed_since(state(), before));
    EXPECT_FALSE(held_up_since(state(), heartbeat_mark(state()), now())) << "a call begun after the lapse";
    EXPECT_FALSE(lapsed_since(state(), now_ms() + 1));
}

// The heartbeat thread stamps the row while nothing else of the worker does (its poll loop held by a
// store call), and stops at once when asked, stamping no more.
TEST_F(WorkerStop, TheHeartbeatThreadStampsTheRowWhileTheLoopIsHeldUp) {
    state().registration = WorkerRegistration{.worker_id = state().owner, .queues = "default"};
    EXPECT_FALSE(ok(storage->register_worker_unless_held(*state().registration, state().started_at_ms, 0, std::nullopt)));
    sql("UPDATE workers SET last_heartbeat = 1000");
    const std::string heartbeat = "SELECT last_heartbeat FROM workers WHERE worker_id = '" + state().owner + "'";
    HeartbeatThread beat(shared_state());
    const auto give_up = std::chrono::steady_clock::now() + 3 * kHeartbeatPeriod;
    while (scalar(heartbeat) == 1000 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(scalar(heartbeat), 1000) << "not stamped within three periods";
    EXPECT_EQ(state().heartbeat_lapses.load(), 0u);
    beat.stop();
    sql("UPDATE workers SET last_heartbeat = 1000");
    std::this_thread::sleep_for(kHeartbeatPeriod + 500ms);
    EXPECT_EQ(scalar(heartbeat), 1000) << "stamped after its stop";
}

// Reaped from the registry while it was held up, a worker is dead to every other worker's recovery
// however often it stamps: its next stamp writes its entry again.
TEST_F(WorkerStop, AWorkerReapedFromTheRegistryRegistersAgainAtItsNextStamp) {
    state().registration = WorkerRegistration{.worker_id = state().owner, .queues = "default", .threads = 3};
    EXPECT_FALSE(ok(storage->register_worker_unless_held(*state().registration, state().started_at_ms, 0, std::nullopt)));
    EXPECT_TRUE(stamp_heartbeat(state()));
    ok(storage->unregister_worker(state().owner));
    const std::int64_t before = now_ms();
    EXPECT_TRUE(stamp_heartbeat(state()));
    const auto listed = ok(storage->list_workers());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].worker_id, state().owner);
    EXPECT_EQ(listed[0].threads, 3);
    EXPECT_GE(listed[0].last_heartbeat, before);
    EXPECT_EQ(ok(storage->live_workers(before)), std::vector<std::string>{state().owner});
}

// A pool that stops with one job in hand and more queued behind it.
class StoppingPool : public ExecutorPool {
public:
    PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult>) override {
        auto in_hand = dispatch.receive();
        keep_unstarted(dispatch, std::move(*in_hand));
        return {};
    }
    void request_stop() override {}
    void cancel(const std::string&) override {}
    void set_shared(std::shared_ptr<LeaseTable>) override {}
};

TEST_F(WorkerStop, JobsAStoppedPoolNeverStartedGoBackToTheStore) {
    std::vector<Job> jobs;
    auto [tx, rx] = Channel<Job>::open(8);
    for (int i = 0; i < 3; ++i) {
        const Job job = enqueue("t");
        const auto epoch = run_as(job, state().owner);
        record_in_flight(state(), job.id, job.task_name, 0, claim_epoch(epoch));
        jobs.push_back(stored(job.id));
        ASSERT_TRUE(tx.try_send(jobs.back()));
    }
    StoppingPool pool;
    (void)pool.start(std::move(rx), {});
    ASSERT_FALSE(tx.try_send(jobs.front())) << "a stopped pool still takes jobs";

    auto unstarted = pool.take_unstarted();
    ASSERT_EQ(unstarted.size(), 3u);
    hand_back_unstarted(state(), unstarted);
    for (const auto& job : jobs) {
        const Job back = stored(job.id);
        EXPECT_EQ(back.status, JobStatus::Pending);
        EXPECT_EQ(back.retry_count, 0);
        EXPECT_LE(back.scheduled_at, now_ms());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), 0);
    EXPECT_TRUE(in_flight_is_empty(state()));
    EXPECT_TRUE(pool.take_unstarted().empty());
}

TEST_F(WorkerStop, AnUnstartedJobTakenOverMeanwhileStaysWithItsNewOwner) {
    // This worker stalled with the jobs in its channel; others found it dead and took two of them over
    // (one by another worker, one by a later life of the same worker id under a new epoch).
    struct Case {
        std::string name;
        std::string new_owner;  // empty: still ours
    };
    const Case cases[] = {{"still ours", ""}, {"another worker", "x"}, {"a later life of this worker", state().owner}};
    std::vector<Job> unstarted;
    for (const auto& tc : cases) {
        const Job job = enqueue("t");
        const auto epoch = run_as(job, state().owner);
        record_in_flight(state(), job.id, job.task_name, 0, claim_epoch(epoch));
        if (!tc.new_owner.empty()) {
            ASSERT_TRUE(ok(storage->reclaim_execution(job.id, state().owner, tc.new_owner)));
        }
        unstarted.push_back(stored(job.id));
    }
    hand_back_unstarted(state(), unstarted);
    for (std::size_t i = 0; i < unstarted.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const bool ours = cases[i].new_owner.empty();
        EXPECT_EQ(stored(unstarted[i].id).status, ours ? JobStatus::Pending : JobStatus::Running);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + unstarted[i].id + "'"), ours ? 0 : 1);
    }
    EXPECT_TRUE(in_flight_is_empty(state()));
}

// The hand-backs the store did not answer get a last try at the stop: written at once, whatever their
// back-off, under their fences; a job this worker dispatched again since they were kept (in flight, or
// that attempt finished here and its outcome is on its way) is that dispatch's, and is left alone, as a
// claim another worker took over meanwhile is.
TEST_F(WorkerStop, TheStopWritesTheKeptHandBacksAndLeavesAJobDispatchedSince) {
    struct Case {
        std::string name;
        std::string dispatch;  // "", "in flight", "finished"
        std::string new_owner;  // empty: still ours
        bool goes_back;
    };
    const Case cases[] = {{"kept, unclaimed", "", "", true},
                          {"kept, claimed under this worker", "", "", true},
                          {"dispatched again, in flight", "in flight", "", false},
                          {"dispatched again, finished", "finished", "", false},
                          {"taken over by another worker", "", "x", false}};
    const std::int64_t at = now_ms() + 60'000;
    std::vector<Job> jobs;
    for (const auto& tc : cases) {
        const Job job = enqueue("t");
        std::optional<std::int64_t> epoch;
        if (tc.name == "kept, unclaimed") {
            ASSERT_TRUE(ok(storage->dequeue({job.queue}, now_ms(), std::nullopt, {})));
        } else {
            epoch = run_as(job, state().owner);
        }
        // The kept fence names no epoch: the take's claim was not answered.
        state().unreturned.push_back({JobHandBack{job.id, at, EndingFence{.attempt = 0, .owner = state().owner}}, 2,
                                      std::chrono::steady_clock::now() + 1h});
        if (!tc.dispatch.empty()) record_in_flight(state(), job.id, job.task_name, 0, claim_epoch(*epoch));
        if (tc.dispatch == "finished") {
            ASSERT_TRUE(finish_in_flight(state(), job.id));
        }
        if (!tc.new_owner.empty()) {
            ASSERT_TRUE(ok(storage->reclaim_execution(job.id, state().owner, tc.new_owner)));
        }
        jobs.push_back(job);
    }
    retry_hand_backs(state());
    EXPECT_EQ(state().unreturned.size(), std::size(cases)) << "none is due before its back-off runs out";

    retry_hand_backs(state(), std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(hand_backs_kept(state()));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Job back = stored(jobs[i].id);
        EXPECT_EQ(back.status, cases[i].goes_back ? JobStatus::Pending : JobStatus::Running);
        EXPECT_EQ(back.retry_count, 0);
        if (cases[i].goes_back) {
            EXPECT_EQ(back.scheduled_at, at);
        }
    }
    EXPECT_TRUE(state().unreturned.empty());
}

}  // namespace
}  // namespace kestro::scheduler
