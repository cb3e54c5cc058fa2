#include "core/util/connection_pool.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestro {
namespace {

using namespace std::chrono_literals;

// A stand-in connection that records what the pool did with it.
struct FakeConn {
    int id = 0;
    bool valid = true;
    bool reusable = true;
    bool failed = false;  // its last call failed
    bool stirred = false;  // something arrived while it sat idle
};

struct Factory {
    std::atomic<int> opened{0};
    std::atomic<int> failures_left{0};
    std::atomic<int> tests{0};

    PoolHooks<FakeConn> hooks() {
        return PoolHooks<FakeConn>{
            .connect = [this](auto) -> ConnectResult<FakeConn> {
                if (failures_left.load() > 0) {
                    --failures_left;
                    return connect_failed(QueueError::Storage{"unable to open database file"}, false);
                }
                return FakeConn{++opened, true, true, false};
            },
            .is_valid = [this](FakeConn& c) {
                ++tests;
                return c.valid;
            },
            .is_reusable = [](FakeConn& c) { return c.reusable; },
            .is_suspect = [](FakeConn& c) { return c.failed; },
            .looks_closed = [](FakeConn& c) { return c.stirred; },
        };
    }
};

PoolOptions small(std::uint32_t size, std::chrono::milliseconds timeout = 200ms) {
    PoolOptions o;
    o.max_size = size;
    o.connection_timeout = timeout;
    o.retry_first = 1ms;
    o.retry_max = 10ms;
    return o;
}

TEST(ConnectionPool, FillsEveryConnectionUpFront) {
    Factory f;
    auto pool = ConnectionPool<FakeConn>::create(small(8), f.hooks());
    ASSERT_TRUE(pool);
    EXPECT_EQ(f.opened, 8);
    EXPECT_EQ((*pool)->idle_count(), 8u);
}

TEST(ConnectionPool, FillRetriesThenTimesOutWithTheLastError) {
    Factory f;
    f.failures_left = 2;
    ASSERT_TRUE(ConnectionPool<FakeConn>::create(small(2), f.hooks()));

    Factory broken;
    broken.failures_left = 1'000'000;
    auto pool = ConnectionPool<FakeConn>::create(small(2, 50ms), broken.hooks());
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(),
              "connection pool error: timed out waiting for connection: unable to open database file");
}

TEST(ConnectionPool, CheckoutBeyondTheSizeWaitsThenTimesOut) {
    Factory f;
    auto pool = *ConnectionPool<FakeConn>::create(small(2, 50ms), f.hooks());
    auto a = pool->checkout();
    auto b = pool->checkout();
    ASSERT_TRUE(a && b);
    auto c = pool->checkout();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "connection pool error: timed out waiting for connection");

}

TEST(ConnectionPool, AWaiterGetsTheConnectionThatComesBack) {
    Factory f;
    // A timeout far beyond the hand-back, so a loaded machine cannot turn the wait into a timeout.
    auto pool = *ConnectionPool<FakeConn>::create(small(1, 30s), f.hooks());
    auto a = pool->checkout();
    ASSERT_TRUE(a);
    std::thread giver([lease = std::move(*a)]() mutable {
        std::this_thread::sleep_for(10ms);
        auto dropped = std::move(lease);
    });
    auto d = pool->checkout();
    giver.join();
    EXPECT_TRUE(d);
}

TEST(ConnectionPool, ReplacesConnectionsItCannotReuse) {
    struct Case {
        const char* name;
        void (*spoil)(FakeConn&);
    };
    const Case cases[] = {
        {"returned unusable (inside a transaction)", [](FakeConn& c) { c.reusable = false; }},
        {"fails the test after a failed call", [](FakeConn& c) {
             c.valid = false;
             c.failed = true;
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Factory f;
        auto pool = *ConnectionPool<FakeConn>::create(small(1), f.hooks());
        int first = 0;
        {
            auto lease = *pool->checkout();
            first = lease->id;
            tc.spoil(*lease);
        }
        auto again = pool->checkout();
        ASSERT_TRUE(again);
        EXPECT_NE((*again)->id, first);
        EXPECT_EQ(f.opened, 2);
        EXPECT_EQ(pool->open_count(), 1u);
    }
}

TEST(ConnectionPool, ReusesAHealthyConnection) {
    Factory f;
    auto pool = *ConnectionPool<FakeConn>::create(small(1), f.hooks());
    int first = (*pool->checkout())->id;
    EXPECT_EQ((*pool->checkout())->id, first);
    EXPECT_EQ(f.opened, 1);
}

// A connection just used has warm caches (SQLite drops a connection's page cache when another one wrote
// since its last read): the pool hands out the one returned last, so callers taking turns share it.
TEST(ConnectionPool, HandsOutTheConnectionReturnedLast) {
    Factory f;
    auto pool = *ConnectionPool<FakeConn>::create(small(3), f.hooks());
    int returned_last = 0;
    {
        auto a = *pool->checkout();
        auto b = *pool->checkout();
        EXPECT_NE(a->id, b->id);
        returned_last = a->id;  // b goes back first, then a
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ((*pool->checkout())->id, returned_last);
    // Taken together, the connections are still all handed out.
    auto a = *pool->checkout();
    auto b = *pool->checkout();
    auto c = *pool->checkout();
    EXPECT_EQ(a->id, returned_last);
    EXPECT_NE(b->id, c->id);
    EXPECT_EQ(f.opened, 3);
}

// The test runs only where a connection may have gone bad: after a failed call, a long idle time, or
// when something arrived on it while idle.
// A connection that went bad unnoticed is still caught by the next call that fails on it.
TEST(ConnectionPool, TestsAConnectionOnlyAfterAFailureOrALongIdleTime) {
    struct Case {
        const char* name;
        bool failed;
        bool stirred;
        std::chrono::milliseconds idle_test_after;
        int tests;
    };
    const Case cases[] = {
        {"used without error, checked out again at once", false, false, 60s, 0},
        {"its last call failed", true, false, 60s, 1},
        {"idle past the limit", false, false, 0ms, 1},
        {"the server sent something while it sat idle", false, true, 60s, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Factory f;
        PoolOptions o = small(1);
        o.idle_test_after = tc.idle_test_after;
        auto pool = *ConnectionPool<FakeConn>::create(o, f.hooks());
        {
            auto lease = *pool->checkout();
            lease->failed = tc.failed;
            lease->stirred = tc.stirred;
        }
        f.tests = 0;
        auto again = pool->checkout();
        ASSERT_TRUE(again);
        EXPECT_EQ(f.tests, tc.tests);
        EXPECT_EQ((*again)->id, 1);
    }
}

TEST(ConnectionPool, ReplacesAConnectionPastItsLifetime) {
    Factory f;
    PoolOptions o = small(1);
    o.max_lifetime = 0ms;
    auto pool = *ConnectionPool<FakeConn>::create(o, f.hooks());
    EXPECT_EQ((*pool->checkout())->id, 2);
    EXPECT_EQ((*pool->checkout())->id, 3);
}

TEST(ConnectionPool, NeverHandsOutMoreThanItsSize) {
    for (const bool reserve_one : {false, true}) {
        SCOPED_TRACE(reserve_one ? "one connection reserved" : "all alike");
        Factory f;
        PoolOptions o = small(3, 5000ms);
        o.reserve_one = reserve_one;
        auto pool = *ConnectionPool<FakeConn>::create(o, f.hooks());
        std::atomic<int> inside{0}, most{0}, failed{0}, reserved_inside{0}, reserved_most{0};
        auto raise = [](std::atomic<int>& most, int now) {
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                const bool reserved = reserve_one && t % 3 == 0;
                for (int i = 0; i < 200; ++i) {
                    auto lease = reserved ? pool->checkout_reserved() : pool->checkout();
                    if (!lease) {
                        ++failed;
                        continue;
                    }
                    raise(most, ++inside);
                    if (reserved) raise(reserved_most, ++reserved_inside);
                    std::this_thread::yield();
                    if (reserved) --reserved_inside;
                    --inside;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(failed, 0);
        EXPECT_LE(most, 3);
        EXPECT_LE(reserved_most, 1);
        EXPECT_EQ(pool->idle_count(), 3u);
        EXPECT_EQ(f.opened, 3);
    }
}

// The reserved connection is one of the pool's: plain checkouts take the others first and borrow it
// only when every other one is out; its own caller then waits for it to come back.
TEST(ConnectionPool, KeepsOneConnectionApartForTheReservedCheckout) {
    Factory f;
    PoolOptions o = small(3, 50ms);
    o.reserve_one = true;
    auto pool = *ConnectionPool<FakeConn>::create(o, f.hooks());
    const int reserved = (*pool->checkout_reserved())->id;
    auto a = *pool->checkout();
    auto b = *pool->checkout();
    EXPECT_NE(a->id, reserved);
    EXPECT_NE(b->id, reserved);
    {
        auto c = *pool->checkout();  // the others are out: borrowed
        EXPECT_EQ(c->id, reserved);
        auto waiting = pool->checkout_reserved();
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error().message(), "connection pool error: timed out waiting for connection");
    }
    EXPECT_EQ((*pool->checkout_reserved())->id, reserved);
    EXPECT_EQ(f.opened, 3);

    // A pool of one: both kinds of checkout share its only connection.
    Factory g;
    o = small(1, 50ms);
    o.reserve_one = true;
    auto single = *ConnectionPool<FakeConn>::create(o, g.hooks());
    const int only = (*single->checkout())->id;
    {
        auto writer = *single->checkout_reserved();
        EXPECT_EQ(writer->id, only);
        EXPECT_FALSE(single->checkout());  // shared, not a second connection
    }
    EXPECT_EQ(g.opened, 1);
}

// A reserved connection that cannot be reused is replaced by a new reserved one, within the size.
TEST(ConnectionPool, ReplacesTheReservedConnectionWithinItsSize) {
    Factory f;
    PoolOptions o = small(2);
    o.reserve_one = true;
    auto pool = *ConnectionPool<FakeConn>::create(o, f.hooks());
    int first = 0;
    {
        auto lease = *pool->checkout_reserved();
        first = lease->id;
        lease->reusable = false;
    }
    EXPECT_EQ(pool->open_count(), 1u);
    const int plain = (*pool->checkout())->id;
    EXPECT_NE(plain, first);
    auto replaced = *pool->checkout_reserved();
    EXPECT_NE(replaced->id, first);
    EXPECT_NE(replaced->id, plain);
    EXPECT_EQ((*pool->checkout())->id, plain);  // the plain one stays plain
    EXPECT_EQ(pool->open_count(), 2u);
    EXPECT_EQ(f.opened, 3);
}

// Log lines of the pool while a test runs.
class LogCapture {
public:
    LogCapture() {
        previous_ = log::set_sink([this](const log::Record& r) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(r.message);
        });
        log::set_max_level(log::Level::Warn);
    }
    ~LogCapture() { log::set_sink(previous_); }
    int count(std::string_view part) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    log::Sink previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An outage: every connect fails while eight callers wait. The pool backs off with a growing delay and
// lets one connect run at a time, so the attempts and the log lines stay few however many callers wait;
// one line says when connects work again.
TEST(ConnectionPool, FailedConnectsBackOffOneAtATimeWithABoundedLog) {
    LogCapture log;
    // Connects in flight, counted once the first wave (the callers that found the connections broken,
    // before any connect had failed) is over.
    std::atomic<int> attempts{0}, connecting{0}, most_connecting{0};
    std::atomic<bool> down{false};
    int opened = 0;
    PoolHooks<FakeConn> hooks{
        .connect = [&](auto) -> ConnectResult<FakeConn> {
            const bool counted = attempts >= 4;
            if (counted) {
                const int now = ++connecting;
                for (int seen = most_connecting; now > seen && !most_connecting.compare_exchange_weak(seen, now);) {
                }
            }
            std::this_thread::sleep_for(2ms);  // a connect takes a while: overlapping attempts would show
            if (counted) --connecting;
            if (down) {
                ++attempts;
                return connect_failed(QueueError::Storage{"could not connect to server: Connection refused"}, false);
            }
            return FakeConn{++opened, true, true, false};
        },
        .is_valid = [](FakeConn&) { return true; },
        .is_reusable = [](FakeConn& c) { return c.reusable; },
        .is_suspect = [](FakeConn& c) { return c.failed; },
    };
    PoolOptions o;
    o.max_size = 4;
    o.connection_timeout = 1500ms;
    o.retry_first = 20ms;
    o.retry_max = 200ms;
    o.failure_log_every = 500ms;
    o.name = "fake";
    auto pool = *ConnectionPool<FakeConn>::create(o, hooks);
    {
        // The server goes away: every connection comes back broken.
        std::vector<ConnectionPool<FakeConn>::Lease> leases;
        for (int i = 0; i < 4; ++i) leases.push_back(*pool->checkout());
        down = true;
        for (auto& lease : leases) lease->reusable = false;
    }
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            auto lease = pool->checkout();
            if (!lease && lease.error().message() ==
                              "connection pool error: timed out waiting for connection: could not connect to server: "
                              "Connection refused")
                ++failed;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed, 8);
    EXPECT_EQ(most_connecting, 1);
    // The first wave, then 20, 40, 80, 160 ms, then every 200 ms: about 14 attempts in 1.5 s (a slow
    // machine makes fewer).
    EXPECT_GE(attempts, 5);
    EXPECT_LE(attempts, 20);
    // The first failure, then at most one line each 500 ms.
    EXPECT_GE(log.count("fake connection failed: could not connect to server: Connection refused"), 1);
    EXPECT_LE(log.count("fake connection failed"), 5);
    EXPECT_EQ(log.count("connection restored"), 0);

    down = false;
    std::this_thread::sleep_for(250ms);  // past the back-off
    EXPECT_TRUE(pool->checkout());
    EXPECT_EQ(log.count("fake connection restored after"), 1);
}

// A failure that waiting cannot mend (a refused login, a missing database or file) ends the fill or the
// checkout at once, with the same text a timeout would carry.
TEST(ConnectionPool, ALastingFailureFailsAtOnce) {
    std::atomic<int> attempts{0};
    std::atomic<bool> refuse{true};
    PoolHooks<FakeConn> hooks{
        .connect = [&](auto) -> ConnectResult<FakeConn> {
            if (!refuse) return FakeConn{1, true, true, false};
            ++attempts;
            return connect_failed(QueueError::Storage{"password authentication failed for user \"u\""}, true);
        },
        .is_valid = [](FakeConn&) { return true; },
        .is_reusable = [](FakeConn& c) { return c.reusable; },
        .is_suspect = [](FakeConn& c) { return c.failed; },
    };
    const auto expected =
        "connection pool error: timed out waiting for connection: password authentication failed for user \"u\"";
    PoolOptions o = small(2, 30s);
    auto started = std::chrono::steady_clock::now();
    auto pool = ConnectionPool<FakeConn>::create(o, hooks);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), expected);
    EXPECT_EQ(attempts, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    refuse = false;
    auto opened = *ConnectionPool<FakeConn>::create(small(1, 30s), hooks);
    (*opened->checkout())->reusable = false;
    refuse = true;
    started = std::chrono::steady_clock::now();
    auto lease = opened->checkout();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A stopping worker's checkout waits neither for a connection to come back nor through an outage's back-off
// for the whole connection timeout: it ends at its thread's CallBound, a flag set meanwhile or a deadline.
TEST(ConnectionPool, ACheckoutEndsAtItsThreadsCallBound) {
    struct Case {
        const char* name;
        bool outage;        // every connect fails (else the one connection is out)
        bool by_flag;       // the flag is set meanwhile (else a deadline passes)
    };
    for (const Case& c : {Case{"exhausted, flag", false, true}, Case{"exhausted, deadline", false, false},
                          Case{"outage, flag", true, true}, Case{"outage, deadline", true, false}}) {
        SCOPED_TRACE(c.name);
        Factory f;
        auto pool = *ConnectionPool<FakeConn>::create(small(1, 30s), f.hooks());
        auto held = pool->checkout();
        ASSERT_TRUE(held);
        std::optional<ConnectionPool<FakeConn>::Lease> released;
        if (c.outage) {
            // The connection is dropped as unusable, and every connect to replace it fails.
            (*held)->reusable = false;
            f.failures_left = 1'000'000;
            released.emplace(std::move(*held));
            released.reset();
        }
        std::atomic<bool> give_up{false};
        std::thread setter([&] {
            std::this_thread::sleep_for(50ms);
            if (c.by_flag) give_up = true;
        });
        const auto start = std::chrono::steady_clock::now();
        {
            const CallBound bound(c.by_flag ? &give_up : nullptr,
                                  c.by_flag ? std::nullopt : std::optional(start + 50ms));
            EXPECT_FALSE(pool->checkout());
        }
        setter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // Outside the bound a checkout waits as before: the connection comes back and is handed out.
        if (!c.outage) {
            std::thread giver([lease = std::move(*held)]() mutable {
                std::this_thread::sleep_for(10ms);
                auto dropped = std::move(lease);
            });
            EXPECT_TRUE(pool->checkout());
            giver.join();
        }
    }
}

// A stopping worker's last writes find a server back at once, not after the pool's back-off; against a
// server still refusing, a round of them costs one connect, and its checkouts fail at once.
TEST(ConnectionPool, ARoundOfLastTriesConnectsAtOnceOnceARound) {
    Factory f;
    PoolOptions o = small(2, 60s);
    o.retry_first = o.retry_max = 30s;
    auto pool = *ConnectionPool<FakeConn>::create(o, f.hooks());
    {
        // The server goes away; the failed connect backs the pool off for 30 s.
        auto a = pool->checkout();
        auto b = pool->checkout();
        (*a)->reusable = (*b)->reusable = false;
    }
    f.failures_left = 1'000;
    {
        const CallBound bound(nullptr, std::chrono::steady_clock::now() + 100ms);
        EXPECT_FALSE(pool->checkout());
    }
    ASSERT_EQ(f.failures_left, 999);

    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= 2; ++round) {
        const ConnectRound tries;
        EXPECT_FALSE(pool->checkout());
        EXPECT_FALSE(pool->checkout_reserved());
        EXPECT_FALSE(pool->checkout());
        EXPECT_EQ(f.failures_left, 999 - round);
    }
    // The server is back: the next round's first checkout connects at once.
    f.failures_left = 0;
    {
        const ConnectRound tries;
        EXPECT_TRUE(pool->checkout());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(f.opened, 3);  // the two of the fill, and the round's
}

TEST(ConnectionPool, OutlivesThePoolHandleWhileLeased) {
    Factory f;
    auto pool = *ConnectionPool<FakeConn>::create(small(1), f.hooks());
    auto lease = *pool->checkout();
    pool.reset();
    EXPECT_EQ(lease->id, 1);  // the lease keeps the pool alive; returning it later is safe
}

}  // namespace
}  // namespace kestro
