// The SQLite take's own index, idx_jobs_namespace_dequeue, which no migration makes. An open builds it
// only on an empty jobs table (a new file, or one whose jobs have all finished), since the build holds
// the file's write lock while it reads every job; elsewhere it is left out, the takes read without it,
// and the log says how to build it. The earlier version's take statements, which read idx_jobs_dequeue,
// give the same candidates in the same order as the take without the index and as the take through it,
// for a namespace and for none.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "tests/cpp/support/job_in.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {
namespace {

using sqlite::SqliteStorage;

// The storage log's lines while it lives.
class StorageLog {
public:
    StorageLog() {
        previous_ = log::set_sink([this](const log::Record& r) {
            if (r.target != log::kStorage) return;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(r.message);
        });
        log::set_max_level(log::Level::Debug);
    }
    ~StorageLog() { log::set_sink(previous_); }
    // The lines holding `part`, and empties the log.
    std::vector<std::string> take(std::string_view part) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) found.push_back(line);
        lines_.clear();
        return found;
    }

private:
    log::Sink previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::vector<std::string> ids_of(SqliteStorage& store, const sql::Statement& select) {
    auto lease = store.checkout();
    EXPECT_TRUE(lease);
    auto rows = (**lease).query(select);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    for (const auto& row : rows.value_or(std::vector<sql::Row>{})) ids.push_back(std::get<std::string>(row.values.at(0)));
    return ids;
}

bool index_in_file(SqliteStorage& store) {
    return !ids_of(store, sql::Statement{"SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                                         "'idx_jobs_namespace_dequeue'",
                                         {}, false})
                .empty();
}

void run(SqliteStorage& store, const std::string& statement) {
    auto lease = store.checkout();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((**lease).execute_batch(statement)) << statement;
}

// Another namespace's backlog ahead, of a higher priority; each side's jobs in two groups of one
// priority and time (as enqueue_batch stamps them), so that the order within a group is the id's.
std::vector<NewJob> two_sides_beside_a_backlog() {
    std::vector<NewJob> jobs;
    auto add = [&](const std::optional<std::string>& ns, int count, auto priority_of) {
        for (int i = 0; i < count; ++i) {
            jobs.push_back(job_in("default", 0, ns));
            jobs.back().priority = priority_of(i);
        }
    };
    add("other", 300, [](int) { return 9; });
    add("mine", 200, [](int i) { return i % 2; });
    add(std::nullopt, 200, [](int i) { return i % 2; });
    return jobs;
}

const std::optional<std::string> kSides[] = {std::optional<std::string>("mine"), std::nullopt};

// Takes 40 jobs of each side and checks them against the earlier version's plain select: the side's
// own jobs, in its order. Through the index, also its statement and the earlier head read agree.
void takes_read_the_earlier_order(SqliteStorage& store) {
    const std::int64_t now = now_ms();
    for (const auto& ns : kSides) {
        const std::string side = ns.value_or("no namespace");
        const auto earlier_order = ids_of(store, sql::jobs_claim_select_sql(sql::Dialect::Sqlite, "default", now, ns, false, 400));
        ASSERT_GE(earlier_order.size(), 40u) << side;
        if (store.has_namespace_dequeue_index()) {
            EXPECT_EQ(ids_of(store, sql::jobs_claim_select_by_namespace_sql_sqlite("default", now, ns, false, 400, false)),
                      earlier_order)
                << side;
            auto lease = store.checkout();
            ASSERT_TRUE(lease);
            auto first = (**lease).query(sql::jobs_first_due_group_sql_sqlite("default", now, ns));
            ASSERT_TRUE(first && first->size() == 1) << side;
            const auto priority = std::get<std::int64_t>(first->at(0).values.at(0));
            const auto scheduled_at = std::get<std::int64_t>(first->at(0).values.at(1));
            auto head = (**lease).query(sql::jobs_group_head_sql_sqlite("default", priority, scheduled_at, ns, 1000, 20));
            ASSERT_TRUE(head) << head.error().message();
            ASSERT_EQ(head->size(), 20u) << side;
            for (std::size_t i = 0; i < head->size(); ++i)
                EXPECT_EQ(std::get<std::string>(head->at(i).values.at(0)), earlier_order.at(i)) << side;
        }
        auto taken = store.dequeue_batch({"default"}, now, ns, 40, {});
        ASSERT_TRUE(taken) << taken.error().message();
        std::vector<std::string> taken_ids;
        for (const auto& job : *taken) {
            EXPECT_EQ(job.namespace_, ns) << side;
            taken_ids.push_back(job.id);
        }
        EXPECT_EQ(taken_ids, std::vector<std::string>(earlier_order.begin(), earlier_order.begin() + 40)) << side;
    }
}

// A file an earlier version wrote holds jobs and not the index: the open leaves it out and says how
// to build it, the takes read without it, and once built the next open finds it and reads through it.
TEST(SqliteNamespaceIndex, AFileOfJobsWithoutItIsTakenFromAsBeforeUntilTheOperatorBuildsIt) {
    StorageLog logged;
    TempDir dir;
    const std::string path = dir.file("kestro.db");
    {
        auto made = SqliteStorage::open(path, 2, true);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_TRUE((*made)->has_namespace_dequeue_index());
        ASSERT_TRUE((*made)->enqueue_batch(two_sides_beside_a_backlog()));
        ASSERT_NO_FATAL_FAILURE(run(**made, "DROP INDEX idx_jobs_namespace_dequeue"));
    }
    logged.take("");
    {
        auto store = SqliteStorage::open(path, 2, true);
        ASSERT_TRUE(store) << store.error().message();
        EXPECT_FALSE((*store)->has_namespace_dequeue_index());
        EXPECT_FALSE(index_in_file(**store));
        const auto left_out = logged.take("idx_jobs_namespace_dequeue left out of ");
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_NE(left_out[0].find(path), std::string::npos) << left_out[0];
        EXPECT_NE(left_out[0].find(SqliteStorage::namespace_dequeue_index_sql()), std::string::npos) << left_out[0];
        ASSERT_NO_FATAL_FAILURE(takes_read_the_earlier_order(**store));
        // The operator's build, as the log gives it.
        ASSERT_NO_FATAL_FAILURE(run(**store, SqliteStorage::namespace_dequeue_index_sql()));
    }
    auto store = SqliteStorage::open(path, 2, true);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE((*store)->has_namespace_dequeue_index());
    EXPECT_EQ(logged.take("idx_jobs_namespace_dequeue found in ").size(), 1u);
    ASSERT_NO_FATAL_FAILURE(takes_read_the_earlier_order(**store));
}

// Where the build is over at once, the open makes it: a new file, and a file without it whose jobs
// have all finished (the open archives them first) or were purged. An open without migrating only looks.
TEST(SqliteNamespaceIndex, AnOpenBuildsItOnAnEmptyJobsTable) {
    const struct {
        const char* name;
        const char* emptied_by;  // run on a file of jobs without the index; null: a new file
        bool migrating;
        bool built;
    } cases[] = {
        {"new file", nullptr, true, true},
        {"every job finished", "UPDATE jobs SET status = 2, completed_at = 1", true, true},
        {"jobs purged", "DELETE FROM jobs", true, true},
        {"new file, not migrating", nullptr, false, false},
        {"jobs purged, not migrating", "DELETE FROM jobs", false, false},
    };
    StorageLog logged;
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("kestro.db");
        if (c.emptied_by != nullptr) {
            auto earlier = SqliteStorage::open(path, 1, true);
            ASSERT_TRUE(earlier) << earlier.error().message();
            ASSERT_TRUE((*earlier)->enqueue_batch(two_sides_beside_a_backlog()));
            ASSERT_NO_FATAL_FAILURE(run(**earlier, "DROP INDEX idx_jobs_namespace_dequeue"));
            ASSERT_NO_FATAL_FAILURE(run(**earlier, c.emptied_by));
        } else if (!c.migrating) {
            // Tables as a migrating open of an earlier version would leave them.
            auto earlier = SqliteStorage::open(path, 1, true);
            ASSERT_TRUE(earlier) << earlier.error().message();
            ASSERT_NO_FATAL_FAILURE(run(**earlier, "DROP INDEX idx_jobs_namespace_dequeue"));
        }
        logged.take("");
        auto store = SqliteStorage::open(path, 2, c.migrating);
        ASSERT_TRUE(store) << c.name << ": " << store.error().message();
        EXPECT_EQ(index_in_file(**store), c.built) << c.name;
        EXPECT_EQ((*store)->has_namespace_dequeue_index(), c.built) << c.name;
        EXPECT_EQ(logged.take("idx_jobs_namespace_dequeue built in ").size(), c.built ? 1u : 0u) << c.name;
        ASSERT_TRUE((*store)->enqueue_batch(two_sides_beside_a_backlog())) << c.name;
        ASSERT_NO_FATAL_FAILURE(takes_read_the_earlier_order(**store)) << c.name;
    }
}

// The open of a file of jobs without the index holds no other writer back: another connection, as an
// earlier version's producer would, writes one transaction after another with a busy time of one
// second all through the open, and none fails.
TEST(SqliteNamespaceIndex, OpeningAFileOfJobsWithoutItHoldsNoOtherWriterBack) {
    TempDir dir;
    const std::string path = dir.file("kestro.db");
    {
        auto earlier = SqliteStorage::open(path, 1, true);
        ASSERT_TRUE(earlier) << earlier.error().message();
        for (int batch = 0; batch < 40; ++batch) {
            std::vector<NewJob> jobs;
            for (int i = 0; i < 1'000; ++i) {
                jobs.push_back(job_in("default", 0, batch % 2 == 0 ? std::optional<std::string>("other") : std::nullopt));
                jobs.back().payload.assign(512, 'x');
            }
            ASSERT_TRUE((*earlier)->enqueue_batch(std::move(jobs)));
        }
        ASSERT_NO_FATAL_FAILURE(run(**earlier, "DROP INDEX idx_jobs_namespace_dequeue"));
        ASSERT_NO_FATAL_FAILURE(run(**earlier, "CREATE TABLE producer_writes (n INTEGER)"));
    }
    sqlite3* producer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &producer), SQLITE_OK);
    sqlite3_busy_timeout(producer, 1000);
    std::atomic<bool> opening{true};
    std::atomic<int> written{0};
    std::vector<std::string> failures;
    std::thread writer([&] {
        do {
            const std::string tx = "BEGIN IMMEDIATE; INSERT INTO producer_writes VALUES (" +
                                   std::to_string(written.load()) + "); COMMIT";
            char* error = nullptr;
            if (sqlite3_exec(producer, tx.c_str(), nullptr, nullptr, &error) == SQLITE_OK) {
                ++written;
            } else {
                failures.emplace_back(error != nullptr ? error : "?");
                sqlite3_free(error);
                sqlite3_exec(producer, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (opening.load());
    });
    while (written.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto store = SqliteStorage::open(path, 2, true);
    const int before_end = written.load();
    opening = false;
    writer.join();
    sqlite3_close(producer);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, the first: " << failures.front();
    EXPECT_GE(before_end, 3);
    EXPECT_FALSE(index_in_file(**store));
    EXPECT_FALSE((*store)->has_namespace_dequeue_index());
    auto taken = (*store)->dequeue_batch({"default"}, now_ms(), std::string("other"), 10, {});
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->size(), 10u);
}

}  // namespace
}  // namespace kestro::test
