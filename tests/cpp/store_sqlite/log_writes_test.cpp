// The store's connections keep a transaction's log writes in memory and write them at its commit.
// What must hold: a commit that reported success is in the file for every other connection and
// survives the process dying right after it; a write that fails fails the commit and leaves no trace;
// a transaction larger than what is kept, or than one write of the platform takes, still commits whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/storage/sqlite/wal_vfs.hpp"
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
