// Breaker updates from many threads, each pair on a store handle of its own (as separate worker
// processes would be) on one file: no failure is lost and half-open probes keep to their limit.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/scheduler/breaker_store.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using test::ok;

// Four handles with two threads each make eight threads, so updates compete both within one handle
// and between handles on the same file.
constexpr int kHandles = 4;
constexpr int kThreadsPerHandle = 2;
constexpr int kThreads = kHandles * kThreadsPerHandle;

class BreakerConcurrency : public test::SchedulerStoreTest {
protected:
    // Runs `body` on every thread at once, each with its handle's storage.
    void run_together(int calls, const std::function<void(Storage&)>& body) {
        std::vector<Storage> handles;
        for (int i = 0; i < kHandles; ++i) {
            auto opened = sqlite::SqliteStorage::open(dir.file("kestro.db"), 4, false);
            // Returns before any thread has started, so none is left unjoined; the test body goes
            // on and its counts then fail.
            ASSERT_TRUE(opened) << opened.error().message();
            handles.emplace_back(Storage::Backend{*opened});
        }
        // Holds every thread until all eight have arrived, so that their calls overlap.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Threads 0 and 4 share handle 0, 1 and 5 share handle 1, and so on.
                Storage& storage = handles[static_cast<std::size_t>(t % kHandles)];
                start.arrive_and_wait();
                for (int i = 0; i < calls; ++i) body(storage);
            });
        // The threads refer to the latch, the handles and the body, so they must end before this
        // function returns.
        for (auto& t : threads) t.join();
    }

    CircuitBreakerState stored(const std::string& task) {
        auto record = ok(storage->get_circuit_breaker(task));
        EXPECT_TRUE(record);
        return record.value_or(CircuitBreakerState{});
    }
};

TEST_F(BreakerConcurrency, NoFailureIsLost) {
    TaskConfig task;
    // A threshold this high keeps the breaker from opening, so the count can reach the full 8 * 25
    // = 200.
    task.breaker = BreakerSettings{3'600'000, 300'000, 0.8, std::numeric_limits<std::int32_t>::max(), 5};
    register_circuit_breaker(state(), "t", task);
    constexpr int kCalls = 25;
    std::atomic<int> errors{0};
    run_together(kCalls, [&](Storage& s) {
        if (!circuit_breaker::record_failure(s, "t")) ++errors;
    });
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(stored("t").failure_count, kThreads * kCalls);
}

TEST_F(BreakerConcurrency, HalfOpenLetsThroughExactlyItsProbes) {
    TaskConfig task;
    task.breaker = BreakerSettings{60'000, 300'000, 0.8, 1, 5};
    register_circuit_breaker(state(), "t", task);
    // Stores the half-open state directly, because the allow that moves an open breaker there
    // passes without taking a slot and would add one to the count. The long cooldown keeps it from
    // reopening once the slots are used up.
    CircuitBreakerState half_open = stored("t");
    half_open.state = CircuitBreakerState::kHalfOpen;
    half_open.half_open_at = now_ms();
    ok(storage->save_circuit_breaker(half_open));

    std::atomic<int> allowed{0}, errors{0};
    run_together(10, [&](Storage& s) {
        // Eighty calls compete for five slots; a refusal is neither an error nor counted as
        // allowed.
        auto verdict = circuit_breaker::allow(s, "t");
        if (!verdict) ++errors;
        else if (*verdict) ++allowed;
    });
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(allowed.load(), 5);
    EXPECT_EQ(stored("t").half_open_probe_count, 5);
}

}  // namespace
}  // namespace kestro::scheduler
