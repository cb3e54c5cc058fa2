// The store's write-ahead log is checkpointed by a thread of its own. What must hold: a log past the
// threshold reaches the database file without waiting for another commit; under sustained writes the
// log stays bounded, however starved of CPU the thread is; connections that outlive the store (a pool
// kept by another store) go on committing safely once the thread is gone.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

// Commits `n` small transactions on the writer connection's path (the store's own writes).
void commit_rows(sqlite::SqliteStorage& store, int n) {
    for (int i = 0; i < n; ++i) {
        auto r = store.shared_write([](sqlite::SqliteConnection& c) -> Result<std::int64_t> {
            return c.execute(sql::Statement{"INSERT INTO ck (body) VALUES (randomblob(3000))", {}, false});
        });
        ASSERT_TRUE(r) << r.error().message();
    }
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

TEST_F(StoreTest, LogPastTheThresholdReachesTheDatabaseWithoutAnotherCommit) {
    sql("CREATE TABLE ck (id INTEGER PRIMARY KEY, body BLOB)");
    const auto before = size_of(path);
    // Each row takes a page of its own: 1,200 commits log well past 1,000 pages.
    commit_rows(*store, 1200);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (size_of(path) < before + 1000 * 4096 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(size_of(path), before + 1000 * 4096) << "the logged pages were not copied into the database";
}

TEST_F(StoreTest, LogStaysBoundedUnderSustainedWrites) {
    sql("CREATE TABLE ck (id INTEGER PRIMARY KEY, body BLOB)");
    std::uintmax_t largest = 0;
    for (int round = 0; round < 20; ++round) {
        commit_rows(*store, 1000);
        largest = std::max(largest, size_of(path + "-wal"));
    }
    // The committing connection checkpoints at four times SQLite's threshold, waiting for the thread's
    // checkpoint if one is running, and the log starts over once one has copied it all. So however the
    // threads are scheduled, the log ends a few frames past that size; a fifth threshold is room enough
    // for the last commit's frames. Writing without checkpoints logs some 60,000 frames.
    constexpr std::uintmax_t kBound = sqlite::Checkpointer::kCheckpointHere + sqlite::Checkpointer::kWakeEvery;
    EXPECT_LT(largest, kBound * (4096 + 24)) << "the log grew past where the committing connection checkpoints";
    EXPECT_EQ(scalar("SELECT count(*) FROM ck"), 20'000);
}

TEST_F(StoreTest, ConnectionsOutlivingTheStoreStillCommit) {
    sql("CREATE TABLE ck (id INTEGER PRIMARY KEY, body BLOB)");
    auto pool = store->pool();
    facade.reset();
    store.reset();  // stops the checkpoint thread; the pool lives on
    auto lease = pool->checkout();
    ASSERT_TRUE(lease) << lease.error().message();
    // Past the wake-up threshold and past the size where the committing connection checkpoints.
    for (int i = 0; i < 4500; ++i)
        ASSERT_TRUE((*lease)->execute(sql::Statement{"INSERT INTO ck (body) VALUES (randomblob(3000))", {}, false}));
    EXPECT_LT(size_of(path + "-wal"), std::uintmax_t{5} * sqlite::Checkpointer::kWakeEvery * (4096 + 24));
}

}  // namespace
}  // namespace kestro::test
