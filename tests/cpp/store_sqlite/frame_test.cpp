/*
 * Checks what the SQLite store rests on: opening and migrating a file, handing out pooled
 * connections, running transactions and moving finished jobs to the archive. Tests under
 * SqliteFrame open their own file in a TempDir, while those on StoreTest start from the fixture's
 * migrated store. They reach it through `store` for the SQLite layer and `facade` for ordinary
 * storage calls. A Lease gives its connection back when it is destroyed, so the pool tests keep
 * leases in a vector to hold connections and drop them to free one.
 */
#include <chrono>
#include <filesystem>

#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using sqlite::Lease;

// Opening with false creates the file but leaves the schema to an explicit migrate call, so
// is_migrated changes from false to true only across that call.
TEST(SqliteFrame, OpenCreatesTheFileAndMigrationRunsOnce) {
    TempDir dir;
    const std::string path = dir.file("new.db");
    auto store = sqlite::SqliteStorage::open(path, 8, false);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(ok((*store)->is_migrated()));

    auto report = ok((*store)->migrate());
    // The list is checked by its length and its two ends, so adding a migration means changing
    // both the count and the last name here.
    ASSERT_EQ(report.applied.size(), 17u);
    EXPECT_EQ(report.applied.front(), "0001_initial");
    EXPECT_EQ(report.applied.back(), "0017_unique_key_namespace");
    EXPECT_TRUE(report.workflow_applied.empty());
    EXPECT_FALSE(report.schemaless);
    EXPECT_TRUE(ok((*store)->is_migrated()));

    // The report lists what this call applied, not what the file contains, so a second run gives
    // an empty list.
    EXPECT_TRUE(ok((*store)->migrate()).applied.empty());
    auto again = sqlite::SqliteStorage::open(path, 8, true);
    ASSERT_TRUE(again);
}

TEST_F(StoreTest, EveryConnectionCarriesThePragmas) {
    std::vector<Lease> leases;
    // All eight leases are held at once to reach eight different connections. Taken and returned
    // one at a time, they could all be the same one.
    for (int i = 0; i < 8; ++i) leases.push_back(ok(store->checkout()));
    for (auto& lease : leases) {
        auto value = [&](const char* pragma) {
            auto rows = lease->query(sql::Statement{pragma, {}, false});
            EXPECT_TRUE(rows && !rows->empty());
            return rows->front().values.at(0);
        };
        EXPECT_EQ(value("PRAGMA journal_mode"), sql::Value{std::string("wal")});
        // The busy wait is the connection's own (it ends at the thread's CallBound), not SQLite's timeout.
        EXPECT_EQ(value("PRAGMA busy_timeout"), sql::Value{std::int64_t{0}});
        // 67108864 is 64 * 1024 * 1024 bytes, or 64 MiB.
        EXPECT_EQ(value("PRAGMA journal_size_limit"), sql::Value{std::int64_t{67108864}});
        EXPECT_EQ(value("PRAGMA synchronous"), sql::Value{std::int64_t{1}});
    }
}

TEST(SqliteFrame, ANinthCheckoutTimesOutWithAPoolError) {
    TempDir dir;
    PoolOptions options;
    // Shortened so that the ninth checkout gives up quickly. The pool size is left at its default,
    // which the test expects to be 8.
    options.connection_timeout = 100ms;
    auto store = ok(sqlite::SqliteStorage::open_with(dir.file("k.db"), options, true));
    std::vector<Lease> leases;
    for (int i = 0; i < 8; ++i) leases.push_back(ok(store->checkout()));
    auto ninth = store->checkout();
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().message(), "connection pool error: timed out waiting for connection");
    // Destroying one lease returns its connection, so the next checkout succeeds without a new one
    // being opened beyond the limit.
    leases.pop_back();
    EXPECT_TRUE(store->checkout());
}

// SQLite can create a missing file but not its missing parent directories, so no connection can
// ever be opened here. The colon after the timeout text shows that a cause follows, unlike the
// message for a pool that is merely full.
TEST(SqliteFrame, AnUnopenableFileFailsTheFillWithItsError) {
    TempDir dir;
    PoolOptions options;
    options.connection_timeout = 50ms;
    auto store = sqlite::SqliteStorage::open_with(dir.file("missing/dir/k.db"), options, false);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is<QueueError::Pool>());
    EXPECT_NE(store.error().message().find("timed out waiting for connection: "), std::string::npos);
}

// Of the seven rows, c, d and x (statuses 2, 4 and 5) are moved and counted. f stays for its
// status 3 although it has a completion time, n for having none, and p for being neither finished
// nor timed. dup is already archived, so it leaves jobs without adding to the count, and the
// archive ends with 3 + 1 = 4 rows.
TEST_F(StoreTest, ArchiveSweepMovesFinishedJobsWithACompletionTime) {
    // id, status, completed_at
    sql("INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, completed_at) VALUES "
        "('c', 'q', 't', x'', 2, 1, 1, 5), ('d', 'q', 't', x'', 4, 1, 1, 5), ('x', 'q', 't', x'', 5, 1, 1, 5), "
        "('f', 'q', 't', x'', 3, 1, 1, 5), ('n', 'q', 't', x'', 2, 1, 1, NULL), ('p', 'q', 't', x'', 0, 1, 1, NULL), "
        "('dup', 'q', 't', x'', 2, 1, 1, 5)");
    sql("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, completed_at) "
        "VALUES ('dup', 'q', 't', x'', 2, 1, 1, 5)");
    EXPECT_EQ(ok(store->archive_old_jobs(5)), 0u);  // strictly before the cutoff
    EXPECT_EQ(ok(facade->archive_old_jobs(INT64_MAX)), 3u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 3);  // f, n, p stay; dup leaves uncounted
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE id IN ('f', 'n', 'p')"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), 4);
}

// The sweep is part of migrate even when no migration is due, so a store that is up to date still
// reports archived jobs.
TEST_F(StoreTest, MigrateArchivesFinishedJobsAndReportsTheirNumber) {
    sql("INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, completed_at) VALUES "
        "('c', 'q', 't', x'', 2, 1, 1, 5)");
    auto report = ok(store->migrate());
    EXPECT_TRUE(report.applied.empty());
    EXPECT_EQ(report.archived_jobs, 1u);
}

TEST_F(StoreTest, AFailedBodyLeavesNoTraceAndTheConnectionIsReusable) {
    auto lease = ok(store->checkout());
    auto result = sqlite::in_transaction(*lease, sqlite::TxKind::Immediate, [&]() -> Result<int> {
        // KESTRO_TRY would return the insert's own error, so getting DependencyNotFound below
        // proves that the row was written before the body failed.
        KESTRO_TRY(lease->execute(sql::Statement{"INSERT INTO dashboard_settings (key, value, updated_at) VALUES "
                                                 "('k', 'v', 1)", {}, false}));
        return fail(QueueError::DependencyNotFound{"x"});
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<QueueError::DependencyNotFound>());  // the body's own error survives rollback
    EXPECT_FALSE(lease->in_transaction());
    { auto dropped = std::move(lease); }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dashboard_settings"), 0);
}

TEST_F(StoreTest, ATransactionInsideATransactionIsRefused) {
    auto lease = ok(store->checkout());
    ASSERT_TRUE(lease->begin());
    auto inner = sqlite::in_transaction(*lease, sqlite::TxKind::Immediate, []() -> Result<int> { return 1; });
    ASSERT_FALSE(inner);
    EXPECT_TRUE(inner.error().is<QueueError::Storage>());
    // Handed back mid-transaction: the pool closes it and opens a replacement.
    { auto dropped = std::move(lease); }
    // Taking all eight at once is the only way to look at each place in the pool, including the
    // one whose connection was handed back mid-transaction.
    std::vector<Lease> all;
    for (int i = 0; i < 8; ++i) {
        all.push_back(ok(store->checkout()));
        EXPECT_FALSE(all.back()->in_transaction());
    }
}

}  // namespace
}  // namespace kestro::test

namespace kestro::test {
namespace {

TEST_F(StoreTest, ABusyDatabaseIsAClearErrorAndWritesNothing) {
    // Another writer holds the write lock past the busy timeout (5 s).
    auto holder = ok(store->checkout());
    ASSERT_TRUE(holder->begin_immediate());
    NewJob j;
    j.task_name = "t";
    j.queue = "q";
    auto r = facade->enqueue(j);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<QueueError::Storage>());
    EXPECT_NE(r.error().message().find("database is locked"), std::string::npos) << r.error().message();
    // The lock must be released before the last enqueue, which would otherwise wait and fail just
    // like the first.
    ASSERT_TRUE(holder->rollback());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_TRUE(facade->enqueue(j));  // the failed operation left its connection usable
}

}  // namespace
}  // namespace kestro::test
