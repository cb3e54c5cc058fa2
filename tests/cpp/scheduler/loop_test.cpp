#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TestExecutorPool;

// A scheduler with no queue to poll and every maintenance step off never reaches its store.
std::shared_ptr<SchedulerState> idle_state() {
    SchedulerConfig config;
    config.max_in_flight = 4;
    config.reap_interval_ticks = 0;
    config.periodic_interval_ticks = 0;
    config.cleanup_interval_ticks = 0;
    config.dlq_auto_retry_interval_ticks = 0;
    config.poll_interval = 0ms;  // spin: the loop must still see the shutdown
    return new_scheduler_state(Storage(Storage::Backend{}), {}, config, std::nullopt);
}

TEST(SchedulerLoop, IdleIntervalsDoubleUpTo200AndWorkResetsThem) {
    const auto base = 50ms;
    std::vector<long> waits;
    auto current = base;
    for (int i = 0; i < 5; ++i) {
        waits.push_back(current.count());
        current = next_interval(current, base, false);
    }
    EXPECT_EQ(waits, (std::vector<long>{50, 100, 200, 200, 200}));
    EXPECT_EQ(next_interval(200ms, base, true), base);
    // Above 200 ms the first idle wait is the interval itself, every later one 200 ms.
    EXPECT_EQ(next_interval(5000ms, 5000ms, false), 200ms);
    EXPECT_EQ(next_interval(0ms, 0ms, false), 0ms);
}

TEST(SchedulerLoop, ShutdownEndsTheLoopAndClosesTheDispatchChannelForThePool) {
    LogCapture logs;
    auto state = idle_state();
    auto pool = std::make_shared<TestExecutorPool>(2);
    auto [tx, rx] = Channel<Job>::open(4);
    auto [results_tx, results_rx] = Channel<JobResult>::open(4);
    std::thread scheduler([&, tx = std::move(tx), rx = std::move(rx), results_tx = std::move(results_tx)]() mutable {
        run(std::move(results_tx), true, state, std::move(tx), pool, std::move(rx));
    });
    std::this_thread::sleep_for(20ms);
    state->shutdown.notify_one();
    scheduler.join();  // returns only once the pool's task has seen the closed channel and ended
    EXPECT_EQ(pool->starts(), 1);
    EXPECT_TRUE(logs.contains(
        "push dispatch requested but this build lacks the 'push-dispatch' feature; falling back to polling"));
    // The pool task has dropped its results sender.
    EXPECT_EQ(results_rx.try_receive().error(), RecvError::Disconnected);
}

// A pool whose task ends at once (one that failed to start, say) leaves the poll loop running.
class EndsAtOncePool : public TestExecutorPool {
public:
    EndsAtOncePool() : TestExecutorPool(0) {}
    PoolTask start(ChannelReceiver<Job>, ChannelSender<JobResult>) override {
        ended = true;
        throw std::runtime_error("no children");
    }
    std::atomic<bool> ended{false};
};

TEST(SchedulerLoop, APoolThatEndsEarlyDoesNotStopThePollLoop) {
    LogCapture logs;
    auto state = idle_state();
    auto pool = std::make_shared<EndsAtOncePool>();
    auto [tx, rx] = Channel<Job>::open(4);
    auto [results_tx, results_rx] = Channel<JobResult>::open(4);
    std::atomic<bool> returned{false};
    std::thread scheduler([&, tx = std::move(tx), rx = std::move(rx), results_tx = std::move(results_tx)]() mutable {
        run(std::move(results_tx), false, state, std::move(tx), pool, std::move(rx));
        returned = true;
    });
    while (!pool->ended) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned);
    state->shutdown.notify_one();
    scheduler.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(logs.contains("executor pool task ended with an error: no children"));
}

}  // namespace
}  // namespace kestro::scheduler
