// The store's connections keep a transaction's log writes in memory and write them at its commit.
// What must hold: a commit that reported success is whole in the file for every other connection and
// survives the process dying right after it, whatever the transaction's shape (pages spilled before
// the commit and written again at it included); a write that fails fails the commit and leaves no
// trace; a transaction that rolls back leaves nothing to be written later; a transaction larger than
// what is kept, or than one write of the platform takes, still commits whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/wal_vfs.hpp"
#include "core/storage/storage.hpp"
#include "tests/cpp/support/job_in.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {
namespace {

// A connection as the store opens one (its VFS), or a plain one on SQLite's default VFS.
sqlite3* open_db(const std::string& path, bool store_vfs) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   store_vfs ? sqlite::wal_vfs_name() : nullptr);
    EXPECT_EQ(rc, SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    return db;
}

int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

std::int64_t scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::int64_t v = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
}

std::string text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string v;
    if (sqlite3_step(stmt) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return v;
}

sqlite3* open_wal(const std::string& path) {
    sqlite3* db = open_db(path, true);
    EXPECT_EQ(text(db, "PRAGMA journal_mode = WAL"), "wal");
    EXPECT_EQ(exec(db, "PRAGMA synchronous = NORMAL"), SQLITE_OK);
    EXPECT_EQ(exec(db, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body BLOB)"), SQLITE_OK);
    EXPECT_EQ(exec(db, "CREATE INDEX IF NOT EXISTS t_body ON t (body)"), SQLITE_OK);
    return db;
}

TEST(LogWrites, EachCommitIsVisibleToAnotherConnectionAtOnce) {
    TempDir dir;
    const std::string path = dir.file("v.db");
    sqlite3* writer = open_wal(path);
    sqlite3* reader = open_db(path, false);
    for (int i = 1; i <= 300; ++i) {
        ASSERT_EQ(exec(writer, "INSERT INTO t (body) VALUES (randomblob(200))"), SQLITE_OK);
        ASSERT_EQ(scalar(reader, "SELECT count(*) FROM t"), i);
    }
    sqlite3_close(reader);
    sqlite3_close(writer);
}

// Cases: a transaction that spills pages before it commits, one larger than a single platform
// write (128 KiB) and one larger than what is ever kept (1 MiB); each commits whole, and a
// reader, a checkpoint and the integrity check agree.
TEST(LogWrites, LargeTransactionsCommitWhole) {
    TempDir dir;
    const std::string path = dir.file("big.db");
    sqlite3* writer = open_wal(path);
    ASSERT_EQ(exec(writer, "PRAGMA cache_size = 50"), SQLITE_OK);  // forces spills mid-transaction
    std::int64_t expected = 0;
    for (int rows : {40, 400, 20'000}) {
        ASSERT_EQ(exec(writer, "BEGIN IMMEDIATE"), SQLITE_OK);
        ASSERT_EQ(exec(writer, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                                   std::to_string(rows) + ") INSERT INTO t (body) SELECT randomblob(300) FROM c"),
                  SQLITE_OK)
            << sqlite3_errmsg(writer);
        ASSERT_EQ(exec(writer, "UPDATE t SET body = randomblob(300) WHERE id % 7 = 0"), SQLITE_OK);
        ASSERT_EQ(exec(writer, "COMMIT"), SQLITE_OK) << sqlite3_errmsg(writer);
        expected += rows;
        sqlite3* reader = open_db(path, false);
        EXPECT_EQ(scalar(reader, "SELECT count(*) FROM t"), expected) << rows;
        sqlite3_close(reader);
    }
    ASSERT_EQ(exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    EXPECT_EQ(text(writer, "PRAGMA integrity_check"), "ok");
    sqlite3_close(writer);
    sqlite3* after = open_db(path, false);
    EXPECT_EQ(scalar(after, "SELECT count(*) FROM t"), expected);
    sqlite3_close(after);
}

// Runs `body` in a child process, which reports numbers down a pipe and ends or waits; the parent
// reads `count` of them (-1 where the child sent none), then kills and reaps the child.
std::vector<std::int32_t> in_child(int count, const std::function<std::vector<std::int32_t>()>& body,
                                   bool wait_to_be_killed) {
    int fds[2];
    if (pipe(fds) != 0) return std::vector<std::int32_t>(count, -1);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        for (std::int32_t v : body()) (void)!write(fds[1], &v, sizeof v);
        if (wait_to_be_killed) pause();  // killed here, its connections still open
        _exit(0);
    }
    close(fds[1]);
    std::vector<std::int32_t> got(count, -1);
    for (auto& v : got)
        if (child < 0 || read(fds[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) break;
    close(fds[0]);
    if (child > 0) {
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
    }
    return got;
}

// A child process commits, tells the parent how many commits succeeded, and is killed without closing
// anything: every reported commit is in the file.
TEST(LogWrites, ReportedCommitsSurviveTheProcessBeingKilled) {
    TempDir dir;
    const std::string path = dir.file("kill.db");
    sqlite3_close(open_wal(path));
    const auto reported = in_child(
        1,
        [&] {
            sqlite3* db = open_wal(path);
            std::int32_t done = 0;
            for (int i = 0; i < 200; ++i) {
                if (exec(db, "INSERT INTO t (body) VALUES (randomblob(500))") != SQLITE_OK) break;
                ++done;
            }
            return std::vector<std::int32_t>{done};
        },
        true);
    ASSERT_EQ(reported[0], 200);
    sqlite3* db = open_db(path, false);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), reported[0]);
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    sqlite3_close(db);
}

// Inserts `rows` rows in one transaction on `db`; with a small cache_size its pages spill to the log
// before the commit and are written again at it. Answers the rows committed (0 on failure).
std::int32_t insert_rows(sqlite3* db, int rows) {
    if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return 0;
    const bool done = exec(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                                   std::to_string(rows) + ") INSERT INTO t (body) SELECT randomblob(300) FROM c") ==
                          SQLITE_OK &&
                      exec(db, "UPDATE t SET body = randomblob(300) WHERE id % 5 = 0") == SQLITE_OK &&
                      exec(db, "COMMIT") == SQLITE_OK;
    if (!done) exec(db, "ROLLBACK");
    return done ? rows : 0;
}

struct KillCase {
    const char* name;
    // Runs in a child on the file at `path`; answers how many rows it reported committed.
    std::function<std::int32_t(const std::string& path)> commit;
    const char* count_sql;
};

// The writer of the cases below: its pages spill, and it never checkpoints itself (a checkpoint on
// the same connection reads the log through the same file, which would write anything held back).
sqlite3* open_spilling(const std::string& path) {
    sqlite3* db = open_wal(path);
    exec(db, "PRAGMA cache_size = 20");
    exec(db, "PRAGMA wal_autocheckpoint = 0");
    return db;
}

// Copies committed pages into the database from another connection, as the store's checkpoint
// thread does.
void checkpoint_elsewhere(const std::string& path) {
    sqlite3* db = open_db(path, false);
    (void)scalar(db, "SELECT count(*) FROM sqlite_master");  // opens the log: the checkpoint needs it
    exec(db, "PRAGMA wal_checkpoint(PASSIVE)");
    sqlite3_close(db);
}

// A store on `path` that stays open until the child is killed, as a running application's does
// (closing it would write whatever its connections still held).
Storage* open_store(const std::string& path) {
    auto opened = Storage::open_sqlite(path, 8, true);
    return opened ? new Storage(std::move(*opened)) : nullptr;
}

// Enqueues `n` jobs in one call, each with its own unique key; answers `n`, or 0 when refused. The
// keys are scattered over the key index, so a large batch dirties more of its pages than the cache
// holds, and pages spilled early are changed again before the commit.
std::int32_t enqueue_unique_keys(Storage& store, int n, int& next_key) {
    std::vector<NewJob> jobs;
    for (int i = 0; i < n; ++i) {
        NewJob j = job_in("crash");
        j.task_name = "task-" + std::to_string(i % 37);
        j.unique_key = fmt::format("key-{:016x}-{}", std::hash<int>{}(next_key) * 0x9E3779B97F4A7C15ull, next_key);
        ++next_key;
        jobs.push_back(std::move(j));
    }
    return store.enqueue_batch(std::move(jobs)) ? n : 0;
}

// Each shape of transaction runs in a child that is killed the moment it reports its commits; the file
// must then hold every reported row and pass the integrity check. A checkpoint that copied a commit's
// pages into the database before the kill makes a commit that was not whole in the log show as a
// malformed file, not only as missing rows.
TEST(LogWrites, EveryReportedTransactionSurvivesAKillWhole) {
    const std::vector<KillCase> cases = {
        {"small transactions",
         [](const std::string& path) {
             sqlite3* db = open_wal(path);
             std::int32_t done = 0;
             for (int i = 0; i < 50; ++i) done += insert_rows(db, 1);
             return done;
         },
         "SELECT count(*) FROM t"},
        {"one transaction spilling past a small cache",
         [](const std::string& path) { return insert_rows(open_spilling(path), 3000); }, "SELECT count(*) FROM t"},
        {"a truncating checkpoint, small ones, a spilling one, then a checkpoint elsewhere",
         [](const std::string& path) {
             sqlite3* db = open_spilling(path);
             std::int32_t done = insert_rows(db, 2000);
             exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
             for (int i = 0; i < 50; ++i) done += insert_rows(db, 1);
             done += insert_rows(db, 3000);
             checkpoint_elsewhere(path);
             return done;
         },
         "SELECT count(*) FROM t"},
        {"spilling transactions in a row, checkpointed elsewhere between them",
         [](const std::string& path) {
             sqlite3* db = open_spilling(path);
             std::int32_t done = 0;
             for (int rows : {700, 40, 1500, 3, 900, 2500, 60, 1200}) {
                 if (done > 0) checkpoint_elsewhere(path);
                 done += insert_rows(db, rows);
             }
             return done;
         },
         "SELECT count(*) FROM t"},
        // What a spilled transaction appended and then rolled back must never reach the file later,
        // over the log another connection has committed meanwhile.
        {"a spilled transaction rolled back, another connection's commit, then a read",
         [](const std::string& path) {
             sqlite3* db = open_spilling(path);
             exec(db, "CREATE TABLE plain (id INTEGER PRIMARY KEY, body BLOB)");
             exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
             exec(db, "BEGIN IMMEDIATE");
             exec(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600) "
                      "INSERT INTO plain (body) SELECT randomblob(1000) FROM c");
             exec(db, "ROLLBACK");
             sqlite3* other = open_db(path, false);
             const std::int32_t done = insert_rows(other, 3000);
             (void)scalar(db, "SELECT count(*) FROM t");
             return done;
         },
         "SELECT count(*) FROM t"},
        {"the store's enqueue_batch: 5,000 jobs, a truncating checkpoint, 50 jobs, then 20,000",
         [](const std::string& path) {
             Storage* store = open_store(path);
             if (store == nullptr) return std::int32_t{0};
             int key = 0;
             std::int32_t done = enqueue_unique_keys(*store, 5000, key);
             sqlite3* db = open_db(path, false);
             exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
             sqlite3_close(db);
             for (int i = 0; i < 50; ++i) done += enqueue_unique_keys(*store, 1, key);
             return done + enqueue_unique_keys(*store, 20'000, key);
         },
         "SELECT count(*) FROM jobs"},
        {"the store's enqueue_batch of thousands of jobs, several in a row",
         [](const std::string& path) {
             Storage* store = open_store(path);
             if (store == nullptr) return std::int32_t{0};
             int key = 0;
             std::int32_t done = 0;
             for (int n : {2000, 7000, 3000, 10'000}) done += enqueue_unique_keys(*store, n, key);
             return done;
         },
         "SELECT count(*) FROM jobs"},
    };
    // Repeated while time allows: each round's kill lands at another point of the checkpoints.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 4 && (round == 0 || std::chrono::steady_clock::now() < until); ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            TempDir dir;
            const std::string path = dir.file("crash.db");
            sqlite3_close(open_wal(path));
            const auto reported = in_child(1, [&] { return std::vector<std::int32_t>{c.commit(path)}; }, true);
            ASSERT_GT(reported[0], 0) << "the child committed nothing";
            sqlite3* db = open_db(path, false);
            EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
            EXPECT_EQ(scalar(db, c.count_sql), reported[0]);
            sqlite3_close(db);
        }
    }
}

// The file may not grow past a limit in the child (the platform's write then fails as on a full
// disk): the commit that needed the room fails, the ones before it stand, and the file stays sound.
TEST(LogWrites, AFailedLogWriteFailsTheCommitAndLeavesNothing) {
    TempDir dir;
    const std::string path = dir.file("full.db");
    sqlite3_close(open_wal(path));
    const auto got = in_child(
        2,
        [&] {
            signal(SIGXFSZ, SIG_IGN);
            sqlite3* db = open_wal(path);
            // Keep the log from being checkpointed and reused, so that it must grow.
            exec(db, "PRAGMA wal_autocheckpoint = 0");
            rlimit limit{2 << 20, 2 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::int32_t done = 0, failed = 0;
            for (int i = 0; i < 2000 && failed == 0; ++i) {
                if (exec(db, "INSERT INTO t (body) VALUES (randomblob(3000))") == SQLITE_OK) ++done;
                else failed = 1;
            }
            return std::vector<std::int32_t>{done, failed};
        },
        false);
    const std::int32_t done = got[0], failed = got[1];
    ASSERT_EQ(failed, 1) << "the file limit was never reached";
    ASSERT_GT(done, 0);
    sqlite3* db = open_db(path, false);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), done);
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    sqlite3_close(db);
}

}  // namespace
}  // namespace kestro::test
