#include "core/util/notify.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(Notify, ANotificationWithoutWaiterLeavesOnePermit) {
    Notify n;
    n.notify_one();
    n.notify_one();  // permits do not add up
    EXPECT_TRUE(n.wait_until(deadline_after(0ms)));
    EXPECT_FALSE(n.wait_until(deadline_after(0ms)));
}

TEST(Notify, WaitHonoursItsDeadline) {
    Notify n;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(n.wait_until(deadline_after(40ms)));
    EXPECT_GE(SteadyClock::now() - start, 40ms);
}

TEST(Notify, WakesAWaitingThread) {
    Notify n;
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = n.wait_until(deadline_after(10s)); });
    std::this_thread::sleep_for(20ms);
    n.notify_one();
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_FALSE(n.wait_until(deadline_after(0ms)));  // the waiter used it; no permit is left over
}

// Every notification is taken exactly once: by a waiter, or as the permit a later wait finds.
TEST(Notify, NoNotificationIsLostOrTakenTwiceUnderThreads) {
    Notify n;
    constexpr int kRounds = 2000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 3; ++w) {
        waiters.emplace_back([&] {
            while (!stop) {
                if (n.wait_until(deadline_after(1ms))) ++taken;
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        n.notify_one();
        // Wait until it has been taken, so each notification is separate (permits do not add up).
        while (taken.load() <= i) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : waiters) t.join();
    EXPECT_EQ(taken.load(), kRounds);
}

TEST(Notify, WaitAnyTakesExactlyOneOfSeveral) {
    Notify shutdown, wake;
    std::array<Notify*, 2> both{&shutdown, &wake};
    EXPECT_FALSE(Notify::wait_any_until(both, deadline_after(5ms)).has_value());

    wake.notify_one();
    EXPECT_EQ(Notify::wait_any_until(both, deadline_after(0ms)), std::optional<std::size_t>(1));

    // Both pending: one is taken, the other stays for the next wait.
    shutdown.notify_one();
    wake.notify_one();
    auto first = Notify::wait_any_until(both, deadline_after(0ms));
    auto second = Notify::wait_any_until(both, deadline_after(0ms));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(Notify::wait_any_until(both, deadline_after(0ms)).has_value());

    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        shutdown.notify_one();
    });
    EXPECT_EQ(Notify::wait_any_until(both, deadline_after(10s)), std::optional<std::size_t>(0));
    signaller.join();
    // A signal that arrives while nobody waits any more is kept for the next wait.
    wake.notify_one();
    EXPECT_TRUE(wake.wait_until(deadline_after(0ms)));
}

TEST(Notify, WaitAnyUnderConcurrentSignalsLosesNothing) {
    Notify a, b;
    std::array<Notify*, 2> both{&a, &b};
    constexpr int kRounds = 1000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop || taken < 2 * kRounds) {
            if (Notify::wait_any_until(both, deadline_after(1ms))) ++taken;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        std::thread ta([&] { a.notify_one(); });
        std::thread tb([&] { b.notify_one(); });
        ta.join();
        tb.join();
        while (taken.load() < 2 * (i + 1)) std::this_thread::yield();
    }
    stop = true;
    waiter.join();
    EXPECT_EQ(taken.load(), 2 * kRounds);
}

}  // namespace
}  // namespace kestro
