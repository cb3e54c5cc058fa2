// Writers of one store competing for the database's write lock. SQLite's own busy wait polls with
// growing sleeps, so a writer that polls only now and then can miss every moment the lock is free
// while other writers of the same store hand it on back to back, and fail with "database is locked"
// although the database never stayed locked for long. A database that really stays locked must
// still fail the writer with that error once the busy timeout has passed.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/storage/sqlite/sqlite_connection.hpp"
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

    std::thread hog([&] {
        auto lease = store->checkout();
        ASSERT_TRUE(lease) << lease.error().message();
        sqlite::SqliteConnection& c = **lease;
        // Bounded, so that a writer stuck for good cannot hang the test.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (writers_done.load() < kWriters && std::chrono::steady_clock::now() < give_up) {
            ASSERT_TRUE(c.begin_immediate());
            ASSERT_TRUE(c.execute(sql::Statement{"UPDATE jobs SET priority = priority WHERE 1 = 0", {}, false}));
            std::this_thread::sleep_for(30ms);
            ASSERT_TRUE(c.commit());
            ++hog_rounds;
        }
    });
    std::vector<std::thread> writers;
    std::mutex first_error_mutex;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            Storage handle = facade->clone();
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

}  // namespace
}  // namespace kestro::test
