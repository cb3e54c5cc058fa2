// Writers of one store competing for the database's write lock. SQLite's own busy wait polls with
// growing sleeps, so a writer that polls only now and then can miss every moment the lock is free
// while other writers of the same store hand it on back to back, and fail with "database is locked"
// although the database never stayed locked for long. A database that really stays locked must
// still fail the writer with that error once the busy timeout has passed.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

#include "core/storage/sql/store/store_ops.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

NewJob job_for(const std::string& queue) {
    NewJob j;
    j.task_name = "task";
    j.queue = queue;
    return j;
}

// One pooled connection takes the write lock again and again, holding it 30 ms each time and
// releasing it only for as long as a COMMIT followed by a BEGIN takes. Other threads of the same store
// enqueue meanwhile: each must get its turn at one of those releases; none may fail, and each job
// must be written exactly once.
TEST_F(StoreTest, WritersOfOneStoreTakeTurnsWithABackToBackWriter) {
    constexpr int kWriters = 2;
    constexpr int kPerWriter = 3;
    std::atomic<int> writers_done{0};
    std::atomic<int> errors{0};
    std::atomic<int> hog_rounds{0};
    std::string first_error;

    // The writers start only once the hog holds the lock, so they meet it however the threads are
    // scheduled.
    std::latch hog_holds_lock(1);
    std::thread hog([&] {
        bool released = false;
        const auto release = [&] {
            if (!std::exchange(released, true)) hog_holds_lock.count_down();
        };
        [&] {
            auto lease = store->checkout();
            ASSERT_TRUE(lease) << lease.error().message();
            sqlite::SqliteConnection& c = **lease;
            // Bounded, so that a writer stuck for good cannot hang the test.
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (writers_done.load() < kWriters && std::chrono::steady_clock::now() < give_up) {
                ASSERT_TRUE(c.begin_immediate());
                ASSERT_TRUE(c.execute(sql::Statement{"UPDATE jobs SET priority = priority WHERE 1 = 0", {}, false}));
                release();
                std::this_thread::sleep_for(30ms);
                ASSERT_TRUE(c.commit());
                ++hog_rounds;
            }
        }();
        release();  // also when a failed assertion ended the hog before its first lock
    });
    std::vector<std::thread> writers;
    std::mutex first_error_mutex;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            Storage handle = facade->clone();
            hog_holds_lock.wait();
            for (int i = 0; i < kPerWriter; ++i) {
                if (auto id = handle.enqueue(job_for("contended")); !id) {
                    std::lock_guard lock(first_error_mutex);
                    if (errors++ == 0) first_error = id.error().message();
                }
            }
            ++writers_done;
        });
    for (auto& t : writers) t.join();
    hog.join();

    EXPECT_EQ(errors.load(), 0) << "first: " << first_error;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'contended'"), kWriters * kPerWriter - errors.load());
    EXPECT_GT(hog_rounds.load(), 0);
}

// A write lock held for good, by another connection of the same store or by a connection of its own
// (another process, as far as the store can tell): the writer gives up with SQLite's busy error after
// the busy timeout, writes nothing, and the store writes again once the lock is gone.
TEST_F(StoreTest, AWriteLockHeldForGoodStillFailsWithDatabaseIsLocked) {
    for (const bool same_store : {true, false}) {
        SCOPED_TRACE(same_store ? "held by the same store" : "held by another connection");
        std::optional<sqlite::Lease> lease;
        std::optional<sqlite::SqliteConnection> outsider;
        sqlite::SqliteConnection* holder = nullptr;
        if (same_store) {
            auto l = store->checkout();
            ASSERT_TRUE(l) << l.error().message();
            lease.emplace(std::move(*l));
            holder = &**lease;
        } else {
            auto o = sqlite::SqliteConnection::open(path);
            ASSERT_TRUE(o) << o.error().message();
            outsider.emplace(std::move(*o));
            holder = &*outsider;
        }
        ASSERT_TRUE(holder->begin_immediate());

        auto blocked = facade->enqueue(job_for("blocked"));
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(blocked.error().is<QueueError::Storage>()) << blocked.error().message();
        EXPECT_NE(blocked.error().message().find("database is locked"), std::string::npos)
            << blocked.error().message();

        ASSERT_TRUE(holder->rollback());
        lease.reset();
        outsider.reset();
        EXPECT_TRUE(facade->enqueue(job_for("blocked")));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'blocked'"), same_store ? 1 : 2);
    }
}

// Writers that queue behind one another for the writer connection share one busy timeout with their
// wait at the gate and in SQLite: against a lock held for good, every one of them fails about
// 5 s after it started, however many stood in line before it (not 5 s more for each wait).
TEST_F(StoreTest, WritersInLineFailWithinOneBusyTimeout) {
    using Clock = std::chrono::steady_clock;
    constexpr int kWriters = 3;
    for (const bool same_store : {true, false}) {
        SCOPED_TRACE(same_store ? "lock held by the same store" : "lock held by another connection");
        std::optional<sqlite::Lease> lease;
        std::optional<sqlite::SqliteConnection> outsider;
        if (same_store) {
            lease.emplace(ok(store->checkout()));
        } else {
            outsider.emplace(ok(sqlite::SqliteConnection::open(path)));
        }
        sqlite::SqliteConnection& holder = same_store ? **lease : *outsider;
        ASSERT_TRUE(holder.begin_immediate());

        std::mutex mutex;
        std::vector<std::string> errors;
        std::vector<double> seconds;
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&] {
                const auto start = Clock::now();
                auto done = facade->enqueue(job_for("held"));
                const double took = std::chrono::duration<double>(Clock::now() - start).count();
                std::lock_guard lock(mutex);
                errors.push_back(done ? "" : done.error().message());
                seconds.push_back(took);
            });
        for (auto& t : writers) t.join();
        ASSERT_TRUE(holder.rollback());
        lease.reset();
        outsider.reset();

        for (int w = 0; w < kWriters; ++w) {
            EXPECT_NE(errors[w].find("database is locked"), std::string::npos) << errors[w];
            EXPECT_GE(seconds[w], 4.0);
            // Generous for a loaded machine, and still short of a second full timeout.
            EXPECT_LT(seconds[w], 9.5);
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'held'"), 0);
        EXPECT_TRUE(facade->enqueue(job_for("held")));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'held'"), 1);
        sql("DELETE FROM jobs");
    }
}

// A writer's wait for the write lock, in SQLite's busy wait against another connection or in the store's
// line behind a writer of its own that waits there, ends at its thread's CallBound (a flag set meanwhile,
// or a deadline), not at the 5 s busy timeout: a stopping worker's store calls wait for no other
// process's write. It writes nothing.
TEST_F(StoreTest, AWriterWaitingForTheLockEndsAtItsThreadsCallBound) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        bool in_line;  // behind another writer of the store (else in SQLite's own wait)
        bool by_flag;  // the flag is set meanwhile (else a deadline passes)
    };
    for (const Case& c : {Case{"busy wait, flag", false, true}, Case{"busy wait, deadline", false, false},
                          Case{"in line, flag", true, true}, Case{"in line, deadline", true, false}}) {
        SCOPED_TRACE(c.name);
        auto outsider = ok(sqlite::SqliteConnection::open(path));
        ASSERT_TRUE(outsider.begin_immediate());
        std::thread ahead;
        if (c.in_line) {
            ahead = std::thread([&] { (void)facade->enqueue(job_for("ahead")); });
            std::this_thread::sleep_for(200ms);  // in SQLite's busy wait by now, holding the line
        }
        std::atomic<bool> give_up{false};
        // Timed from before the setter starts: a loaded machine may run the setter's whole sleep before
        // this thread reads the clock again.
        const auto start = Clock::now();
        std::thread setter([&] {
            std::this_thread::sleep_for(100ms);
            if (c.by_flag) give_up = true;
        });
        std::optional<Result<Job>> written;
        {
            const CallBound bound(c.by_flag ? &give_up : nullptr,
                                  c.by_flag ? std::nullopt : std::optional(start + 100ms));
            written.emplace(facade->enqueue(job_for("bounded")));
        }
        const auto took = Clock::now() - start;
        setter.join();
        ASSERT_TRUE(outsider.rollback());
        if (ahead.joinable()) ahead.join();
        ASSERT_FALSE(*written);
        EXPECT_NE(written->error().message().find("database is locked"), std::string::npos)
            << written->error().message();
        EXPECT_GE(took, 90ms);
        EXPECT_LT(took, 2s);  // generous for a loaded machine, and well short of the busy timeout
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'bounded'"), 0);
}

// The SQLite connections this process holds on the database file itself (not its -wal or -shm).
int open_database_files(const std::string& path) {
    const auto target = std::filesystem::canonical(path);
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && link == target) ++n;
    }
    return n;
}

// Reads and writes from several threads on pools of every size down to one connection, which the
// writer and the readers then share: everything completes, every job is taken once, and the store
// never holds more connections than its size.
TEST(SqliteWriter, ReadsAndWritesFromManyThreadsStayWithinThePoolSize) {
    constexpr int kThreads = 6;
    constexpr int kJobsPerThread = 60;
    for (const std::uint32_t size : {1u, 3u}) {
        SCOPED_TRACE("pool of " + std::to_string(size));
        TempDir dir;
        const std::string path = dir.file("k.db");
        PoolOptions options;
        options.max_size = size;
        auto store = ok(sqlite::SqliteStorage::open_with(path, options, true));
        Storage facade(Storage::Backend{store});

        std::atomic<bool> running{true};
        std::atomic<int> most_open{0}, most_files{0}, taken{0};
        std::mutex errors_mutex;
        std::vector<std::string> errors;
        auto record = [&](const QueueError& e) {
            std::lock_guard lock(errors_mutex);
            errors.push_back(e.message());
        };
        std::thread sampler([&] {
            while (running.load()) {
                most_open = std::max<int>(most_open.load(), static_cast<int>(store->pool()->open_count()));
                most_files = std::max(most_files.load(), open_database_files(path));
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                Storage handle = facade.clone();
                const std::string owner = "w" + std::to_string(t);
                for (int i = 0; i < kJobsPerThread; ++i) {
                    auto job = handle.enqueue(job_for("mixed"));
                    if (!job) {
                        record(job.error());
                        continue;
                    }
                    if (auto read = handle.get_job(job->id, std::nullopt); !read || !*read) record(read.error());
                    if (auto stats = handle.stats(std::nullopt); !stats) record(stats.error());
                    auto jobs = handle.dequeue_batch({"mixed"}, now_ms(), std::nullopt, 4, {});
                    if (!jobs) {
                        record(jobs.error());
                        continue;
                    }
                    std::vector<BatchCompletion> done;
                    for (const auto& j : *jobs) {
                        if (auto claim = handle.claim_execution(j.id, owner); !claim) record(claim.error());
                        done.push_back({j.id, j.task_name, Bytes{1}, 1});
                    }
                    taken += static_cast<int>(jobs->size());
                    if (auto r = handle.complete_batch(std::move(done), std::nullopt); !r) record(r.error());
                }
            });
        for (auto& t : threads) t.join();
        running = false;
        sampler.join();

        EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << (errors.empty() ? "" : errors.front());
        EXPECT_EQ(taken.load(), kThreads * kJobsPerThread);
        auto stats = ok(facade.stats(std::nullopt));
        EXPECT_EQ(stats.pending, 0);
        EXPECT_EQ(stats.running, 0);
        EXPECT_LE(most_open.load(), static_cast<int>(size));
        EXPECT_LE(most_files.load(), static_cast<int>(size));
        EXPECT_EQ(store->pool()->open_count(), size);
    }
}

// With one connection, a reader holding it keeps a writer out only for the pool's checkout
// timeout: the writer fails with the pool's error rather than hang, and writes once it is back.
TEST(SqliteWriter, AWriterWaitingForTheOnlyConnectionGetsThePoolError) {
    TempDir dir;
    PoolOptions options;
    options.max_size = 1;
    options.connection_timeout = 300ms;
    auto store = ok(sqlite::SqliteStorage::open_with(dir.file("k.db"), options, true));
    Storage facade(Storage::Backend{store});
    {
        auto reader = ok(store->checkout());
        auto blocked = facade.enqueue(job_for("q"));
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().message(), "connection pool error: timed out waiting for connection");
    }
    EXPECT_TRUE(facade.enqueue(job_for("q")));
}

// A write started inside another write on the same thread is refused at once: it would otherwise
// wait in line behind itself until the busy timeout.
TEST_F(StoreTest, AWriteInsideAWriteIsRefusedAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    auto outer = sql_store::in_write(*store, [&](sqlite::SqliteConnection& c) -> Status {
        KESTRO_TRY(c.execute(sql::Statement{"INSERT INTO dashboard_settings (key, value, updated_at) VALUES "
                                            "('outer', 'v', 1)", {}, false}));
        return sql_store::in_write(*store, [](sqlite::SqliteConnection&) -> Status { return {}; });
    });
    ASSERT_FALSE(outer);
    EXPECT_NE(outer.error().message().find("cannot start a transaction within a transaction"), std::string::npos)
        << outer.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for the busy timeout (5 s)";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dashboard_settings"), 0);
    EXPECT_TRUE(facade->enqueue(job_for("after")));
}

// A writer connection handed back unusable (still inside a transaction) is closed and replaced;
// the store writes on and stays within its size.
TEST_F(StoreTest, AnUnusableWriterConnectionIsReplaced) {
    {
        auto writer = ok(store->checkout_writer());
        ASSERT_TRUE(writer->begin_immediate());
    }
    EXPECT_LT(store->pool()->open_count(), 8u);
    EXPECT_TRUE(facade->enqueue(job_for("after")));
    EXPECT_EQ(store->pool()->open_count(), 8u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE queue = 'after'"), 1);
}

}  // namespace
}  // namespace kestro::test
