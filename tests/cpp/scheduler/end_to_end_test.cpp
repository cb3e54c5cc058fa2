#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/scheduler/result_handler.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::TestExecutorPool;

class EndToEnd : public test::SchedulerStoreTest {
protected:
    // Turns only a wake or the pool's room can start: the timer is an hour away, and of the maintenance
    // only the reap may run, every `reap_ticks` ticks.
    void timer_never(std::uint64_t in_flight, std::uint32_t reap_ticks) {
        config.max_in_flight = in_flight;
        config.batch_size = 4;
        config.poll_interval = std::chrono::hours(1);
        config.reap_interval_ticks = reap_ticks;
        config.periodic_interval_ticks = 0;
        config.cleanup_interval_ticks = 0;
        config.dlq_auto_retry_interval_ticks = 0;
    }

    // Counts the results the pool reports until `jobs` have come (a hang guard of 60 s, not a speed
    // check), then stops the scheduler and joins its thread.
    static int receive_results(ChannelReceiver<JobResult>& results, SchedulerState& state, std::thread& scheduler,
                               int jobs) {
        int received = 0;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (received < jobs && std::chrono::steady_clock::now() < give_up) {
            auto batch = results.receive_up_to(static_cast<std::size_t>(jobs), deadline_after(100ms));
            if (batch) received += static_cast<int>(batch->size());
        }
        state.shutdown.notify_one();
        scheduler.join();
        return received;
    }

    // The take-size drains below: `jobs` no-op jobs, a poll interval far shorter than a job, room enough in
    // flight and in a batch that only the pool's mark can hold a take back.
    void enqueue_for_take_sizes(int jobs) {
        config.max_in_flight = 100;
        config.batch_size = 32;
        config.poll_interval = 1ms;
        for (int i = 0; i < jobs; ++i) enqueue("noop");
    }

    // Runs the scheduler feeding `pool` through a dispatch channel of `capacity` until `jobs` results came.
    int drain_through(const std::shared_ptr<SchedulerState>& state, std::shared_ptr<ExecutorPool> pool,
                      std::size_t capacity, int jobs) {
        auto [tx, rx] = Channel<Job>::open(capacity);
        auto [results_tx, results_rx] = Channel<JobResult>::open(static_cast<std::size_t>(jobs));
        std::thread scheduler([&, tx = std::move(tx), rx = std::move(rx), results_tx = std::move(results_tx)]() mutable {
            run(std::move(results_tx), false, state, std::move(tx), pool, std::move(rx));
        });
        return receive_results(results_rx, *state, scheduler, jobs);
    }
};

// How many jobs each take brought: the jobs of one take share its start time. Each job runs 2 ms.
class TakeSizes {
public:
    void ran(const Job& job) {
        {
            std::lock_guard lock(mutex_);
            ++per_take_[job.started_at.value_or(-1)];
        }
        std::this_thread::sleep_for(2ms);
    }

    // Every take but the last (which gets what is left) brought `least` jobs or more, `jobs` in all.
    void expect_each_at_least(int least, int jobs) {
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(per_take_.contains(-1));
        std::size_t i = 0;
        int ran = 0;
        for (const auto& [started_at, n] : per_take_) {
            ran += n;
            if (++i == per_take_.size()) break;
            EXPECT_GE(n, least) << "take " << i << " of " << per_take_.size();
        }
        EXPECT_EQ(ran, jobs);
    }

private:
    std::mutex mutex_;
    std::map<std::int64_t, int> per_take_;
};

// The drain below on each SQL store. On PostgreSQL the poll tick's take and the result loop's endings,
// on their two threads, meet and share commits.
class EndToEndDrain : public EndToEnd, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (GetParam() == "postgres" && !use_postgres()) GTEST_SKIP() << "no PostgreSQL (run under make test)";
    }
};

// The worker as run_worker wires it: the scheduler thread (poll loop and pool task), a pool of 4
// threads, and a result loop on this thread that hands each batch to the result handler.
TEST_P(EndToEndDrain, FiveThousandNoOpJobsCompleteExactlyOnce) {
    constexpr int kJobs = 5'000;
    constexpr std::uint64_t kWorkers = 4;
    config.max_in_flight = max_in_flight(kWorkers, 1, false);
    config.batch_size = 8;
    config.poll_interval = 1ms;

    std::vector<NewJob> batch;
    for (int i = 0; i < kJobs; ++i) {
        NewJob job;
        job.task_name = "noop";
        job.queue = "default";
        job.max_retries = 3;
        job.timeout_ms = 300'000;
        job.scheduled_at = now_ms();
        batch.push_back(std::move(job));
    }
    ok(storage->enqueue_batch(std::move(batch)));

    auto state = shared_state();
    auto pool = std::make_shared<TestExecutorPool>(4);
    auto [tx, rx] = Channel<Job>::open(worker_channel_capacity(kWorkers));
    auto [results_tx, results_rx] = Channel<JobResult>::open(worker_channel_capacity(kWorkers));
    std::atomic<bool> scheduler_done{false};
    std::thread scheduler([&, tx = std::move(tx), rx = std::move(rx), results_tx = std::move(results_tx)]() mutable {
        run(std::move(results_tx), false, state, std::move(tx), pool, std::move(rx));
        scheduler_done = true;
    });

    int completed = 0;
    int errors = 0;
    auto handle = [&](std::vector<JobResult> results) {
        for (auto& outcome : result_handler::handle_results(*state, std::move(results))) {
            if (!outcome) ++errors;
            else if (std::holds_alternative<ResultOutcome::Completed>(outcome->kind)) ++completed;
        }
    };
    // A guard against a hang, not a speed check.
    const auto give_up = std::chrono::steady_clock::now() + 300s;
    while (completed < kJobs && std::chrono::steady_clock::now() < give_up) {
        auto results = results_rx.receive_up_to(64, deadline_after(100ms));
        if (results) handle(std::move(*results));
    }
    // Shutdown as the result loop does it: signal, then drain until the scheduler is done and nothing
    // is in flight.
    state->shutdown.notify_one();
    while (!(scheduler_done && in_flight_is_empty(*state)) && std::chrono::steady_clock::now() < give_up) {
        auto results = results_rx.receive_up_to(64, deadline_after(20ms));
        if (results) handle(std::move(*results));
        else if (results.error() == RecvError::Disconnected && scheduler_done) break;
    }
    scheduler.join();

    EXPECT_EQ(completed, kJobs);
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(in_flight_is_empty(*state));
    const auto runs = pool->runs();
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kJobs));
    for (const auto& [id, n] : runs) EXPECT_EQ(n, 1) << id;
    const auto stats = ok(storage->stats(std::nullopt));
    EXPECT_EQ(stats.completed, kJobs);
    EXPECT_EQ(stats.pending + stats.running, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, EndToEndDrain, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// With a one-slot channel every turn stops at a full channel. The pool taking the job must start the
// next turn: with an hour-long poll interval the timer never would.
TEST_F(EndToEnd, APoolMakingRoomGetsTheNextJobWithoutWaitingForTheTimer) {
    constexpr int kJobs = 6;
    timer_never(16, 0);
    std::vector<NewJob> batch;
    for (int i = 0; i < kJobs; ++i) {
        NewJob job;
        job.task_name = "noop";
        job.queue = "default";
        job.scheduled_at = now_ms();
        batch.push_back(std::move(job));
    }
    ok(storage->enqueue_batch(std::move(batch)));

    auto state = shared_state();
    // The first turn (the wake is kept until the loop waits for it); after it only the pool's room can start one.
    state->wake.notify_one();
    EXPECT_EQ(drain_through(state, std::make_shared<TestExecutorPool>(1), 1, kJobs), kJobs);
}

// With a poll interval far shorter than a job, the timer's turns come while the pool is still starting
// what the last take sent, one job at a time. A take then would get only the slot or two freed since:
// every take waits until the pool has drained the channel to a quarter, and fills the rest of it.
TEST_F(EndToEnd, TakesWaitForThePoolToDrainTheChannelToAQuarter) {
    constexpr int kJobs = 40;
    constexpr std::size_t kCapacity = 8;  // a quarter: 2; a take then has 6 slots or more
    enqueue_for_take_sizes(kJobs);
    TakeSizes takes;
    auto pool = std::make_shared<TestExecutorPool>(1, [&](const Job& job) {
        takes.ran(job);
        return JobResult{JobResult::Success{job.id, job.task_name, std::nullopt, 1}};
    });
    ASSERT_EQ(drain_through(shared_state(), pool, kCapacity, kJobs), kJobs);
    for (const auto& [id, n] : pool->runs()) EXPECT_EQ(n, 1) << id;
    takes.expect_each_at_least(6, kJobs);
}

// A pool that takes every job out of the channel at once and holds it until it can start it, as the async
// pool does: the channel is always empty, so only the pool's own mark can hold the takes back. Runs its
// jobs one at a time, `run_ms` each, and says it has room again once its hold is down to a quarter.
class HoldingPool : public TestExecutorPool {
public:
    HoldingPool(std::uint64_t cap, std::function<void(const Job&)> ran) : TestExecutorPool(0), cap_(cap), ran_(std::move(ran)) {}

    PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override {
        auto rx = std::make_shared<ChannelReceiver<Job>>(std::move(dispatch));
        return [this, rx, results = std::move(results)]() mutable {
            std::deque<Job> held;
            for (;;) {
                auto next = held.empty() ? rx->receive_for(20ms) : rx->try_receive();
                if (next) {
                    received_.fetch_add(1);
                    held.push_back(std::move(*next));
                    continue;
                }
                if (next.error() == RecvError::Disconnected) break;
                if (held.empty()) continue;
                Job job = std::move(held.front());
                held.pop_front();
                const std::uint64_t started = started_.fetch_add(1) + 1;
                if (received_.load() <= started + cap_ / 4) room_opened();
                ran_(job);
                if (!results.send(JobResult{JobResult::Success{job.id, job.task_name, std::nullopt, 1}})) break;
            }
        };
    }
    std::optional<std::uint64_t> room(std::uint64_t sent) const override { return cap_ - std::min(cap_, waiting(sent)); }
    bool above_low_mark(std::uint64_t sent) const override { return waiting(sent) > cap_ / 4; }

private:
    std::uint64_t waiting(std::uint64_t sent) const {
        const std::uint64_t started = started_.load();
        return sent > started ? sent - started : 0;
    }

    const std::uint64_t cap_;
    const std::function<void(const Job&)> ran_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> started_{0};
};

// The same for a pool that holds its jobs itself: the timer's turns, far shorter than a job, would each
// take the one or two jobs started since the last; every take waits until the pool's hold is down to a
// quarter, and fills the rest of it.
TEST_F(EndToEnd, TakesWaitForAPoolThatHoldsItsJobsToDrainItsHoldToAQuarter) {
    constexpr int kJobs = 40;
    constexpr std::uint64_t kHold = 8;  // a quarter: 2; a take then has 6 or more
    enqueue_for_take_sizes(kJobs);
    TakeSizes takes;
    auto pool = std::make_shared<HoldingPool>(kHold, [&](const Job& job) { takes.ran(job); });
    ASSERT_EQ(drain_through(shared_state(), pool, 2 * kHold, kJobs), kJobs);
    takes.expect_each_at_least(6, kJobs);
}

// At the in-flight cap each result batch wakes the poll loop, which dispatches the next job at once; the
// maintenance waits for the timer (an hour here), so wakes never run the reap that would expire the job
// parked on another queue. The batch lets the refill go first, and the drain still ends.
TEST_F(EndToEnd, WakesAtTheCapDispatchAtOnceAndLeaveMaintenanceToTheTimer) {
    constexpr int kJobs = 6;
    timer_never(1, 1);
    NewJob parked;
    parked.task_name = "noop";
    parked.queue = "elsewhere";
    parked.scheduled_at = now_ms();
    parked.expires_at = now_ms() - 1'000;
    const Job expirable = ok(storage->enqueue(std::move(parked)));
    for (int i = 0; i < kJobs; ++i) enqueue("noop");

    auto state = shared_state();
    auto pool = std::make_shared<TestExecutorPool>(1);
    auto [tx, rx] = Channel<Job>::open(4);
    auto [results_tx, results_rx] = Channel<JobResult>::open(4);
    std::thread scheduler([&, tx = std::move(tx), rx = std::move(rx), results_tx = std::move(results_tx)]() mutable {
        run(std::move(results_tx), false, state, std::move(tx), pool, std::move(rx));
    });
    state->wake.notify_one();  // the first dispatch; after it only the results' wakes can start one
    int completed = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;  // a hang guard, not a speed check
    while (completed < kJobs && std::chrono::steady_clock::now() < give_up) {
        auto results = results_rx.receive_up_to(kJobs, deadline_after(100ms));
        if (!results) continue;
        for (auto& outcome : result_handler::handle_results(*state, std::move(*results)))
            if (outcome && std::holds_alternative<ResultOutcome::Completed>(outcome->kind)) ++completed;
    }
    state->shutdown.notify_one();
    scheduler.join();
    EXPECT_EQ(completed, kJobs);
    EXPECT_EQ(ok(storage->get_job(expirable.id, std::nullopt))->status, JobStatus::Pending);
}

}  // namespace
}  // namespace kestro::scheduler
