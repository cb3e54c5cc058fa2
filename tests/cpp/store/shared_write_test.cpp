// Shared writes of the SQL stores: a writer that meets another one's shared write has its body run in
// the same transaction, on the other writer's thread, and gets the answer it would have had alone. Each
// body's work stands or falls by its own result, a write that fails only once sent included; the poll
// tick's take and the result loop's endings, which use them, still end every job once.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/sql/store/dequeue.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

class SharedWriteTest : public StoreSuite {
protected:
    // `body(connection)` through the store's shared write.
    template <class F>
    Result<int> shared(F&& body) {
        return on_store([&](auto& backend) -> Result<int> {
            if constexpr (std::is_same_v<std::decay_t<decltype(backend)>, redis::RedisStorage>) {
                return fail(QueueError::Storage{"no shared writes on Redis"});
            } else {
                return sql_store::in_shared_write(backend, [&](auto& c) -> Result<int> { return body(c); });
            }
        });
    }
};

template <class C>
Result<int> insert_name(C& c, const std::string& name) {
    auto n = c.execute(sql::Statement{"INSERT INTO shared_t (name) VALUES ('" + name + "')", {}, false});
    if (!n) return std::unexpected(std::move(n).error());
    return 1;
}

// The same insert as a write whose failure shows only when it is sent (PostgreSQL), or at once (SQLite).
template <class C>
Result<int> insert_name_later(C& c, const std::string& name) {
    KESTRO_TRY(sql_store::exec_later(c, sql::Statement{"INSERT INTO shared_t (name) VALUES ('" + name + "')", {}, false}));
    return 1;
}

enum class Fault { None, Fails, WriteFails };

struct Case {
    const char* label;
    Fault first;
    Fault second;
};

// The first writer holds its transaction open 200 ms after the second one starts, long enough for the
// two to meet. A failing write inserts a name that is taken already ("taken", unique).
TEST_P(SharedWriteTest, MeetingBodiesKeepTheirOwnOutcomes) {
    sql("CREATE TABLE shared_t (name TEXT UNIQUE)");
    const Case cases[] = {{"both succeed", Fault::None, Fault::None},
                          {"second body fails", Fault::None, Fault::Fails},
                          {"first body fails", Fault::Fails, Fault::None},
                          {"second body's write fails when sent", Fault::None, Fault::WriteFails},
                          {"first body's write fails when sent", Fault::WriteFails, Fault::None}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        sql("DELETE FROM shared_t");
        sql("INSERT INTO shared_t (name) VALUES ('taken')");
        const auto body = [](Fault fault, const std::string& name) {
            return [fault, name](auto& c) -> Result<int> {
                KESTRO_TRY(insert_name(c, name));
                if (fault == Fault::Fails) return fail(QueueError::Storage{name + " body failed"});
                if (fault == Fault::WriteFails) return insert_name_later(c, "taken");
                return 1;
            };
        };
        std::atomic<bool> first_in{false};
        std::thread::id first_thread, second_thread;
        Result<int> first_result = 0, second_result = 0;
        std::thread first([&] {
            first_thread = std::this_thread::get_id();
            first_result = shared([&](auto& c) -> Result<int> {
                auto r = body(k.first, "first")(c);
                first_in = true;
                std::this_thread::sleep_for(200ms);
                return r;
            });
        });
        while (!first_in) std::this_thread::sleep_for(1ms);
        second_result = shared([&](auto& c) -> Result<int> {
            second_thread = std::this_thread::get_id();
            return body(k.second, "second")(c);
        });
        first.join();
        // A first body that fails before the second one is taken in leaves that one to a write of its own.
        if (k.first != Fault::Fails) {
            EXPECT_EQ(second_thread, first_thread) << "the second body did not run in the first one's write";
        }
        EXPECT_EQ(first_result.has_value(), k.first == Fault::None);
        EXPECT_EQ(second_result.has_value(), k.second == Fault::None);
        if (k.second == Fault::Fails && !second_result) {
            EXPECT_EQ(second_result.error().message(), "storage error: second body failed");
        }
        EXPECT_EQ(scalar("SELECT count(*) FROM shared_t WHERE name = 'first'"), k.first == Fault::None ? 1 : 0);
        EXPECT_EQ(scalar("SELECT count(*) FROM shared_t WHERE name = 'second'"), k.second == Fault::None ? 1 : 0);
    }
}

// A shared write started from inside one on the same thread cannot wait for itself: refused at once.
TEST_P(SharedWriteTest, SharedWriteInsideOneOnTheSameThreadIsRefused) {
    const auto started = std::chrono::steady_clock::now();
    auto outer = shared([&](auto&) -> Result<int> {
        auto inner = shared([](auto&) -> Result<int> { return 1; });
        if (inner) return 1;
        return fail(inner.error());
    });
    ASSERT_FALSE(outer);
    EXPECT_NE(outer.error().message().find("cannot start a transaction within a transaction"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "waited for the busy timeout (5 s)";
}

// PostgreSQL runs the take's claim select under planner settings of its own; the statements after it in
// its transaction, such as the endings that share it, plan as every other statement does.
TEST_P(SharedWriteTest, TakeLeavesThePlannerSettingsOfItsTransactionAsTheyWere) {
    if (!is_pg()) GTEST_SKIP() << "planner settings are PostgreSQL's";
    std::vector<NewJob> jobs(3);
    for (auto& j : jobs) {
        j.task_name = "task";
        j.queue = "default";
    }
    ASSERT_TRUE(store->enqueue_batch(std::move(jobs)));
    const sql::Statement settings{"SELECT current_setting('plan_cache_mode') || ' ' || current_setting('enable_sort')", {}, false};
    std::string before, after;
    auto taken = shared([&](auto& c) -> Result<int> {
        auto read = [&](std::string& into) -> Status {
            auto rows = c.query(settings);
            if (!rows) return std::unexpected(std::move(rows).error());
            into = std::get<std::string>(rows->at(0).values.at(0));
            return {};
        };
        KESTRO_TRY(read(before));
        auto walk = sql_store::walk_queue(c, "default", now_ms(), std::nullopt, false, 12, 3, std::string("w"));
        if (!walk) return std::unexpected(std::move(walk).error());
        KESTRO_TRY(read(after));
        return static_cast<int>(walk->taken.size());
    });
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, 3);
    EXPECT_EQ(after, before);
}

// Takers and enders on four threads of one store, their writes meeting and sharing commits: every job
// is taken once and completed once.
TEST_P(SharedWriteTest, SharedTakesAndEndingsEndEveryJobOnce) {
    constexpr int kJobs = 2000;
    std::vector<NewJob> jobs(kJobs);
    for (auto& j : jobs) {
        j.task_name = "task";
        j.queue = "default";
    }
    ASSERT_TRUE(store->enqueue_batch(std::move(jobs)));
    std::atomic<int> taken{0}, completed{0}, errors{0};
    // What failed, so that a failure seen only on a loaded machine says why.
    std::mutex failed_mutex;
    std::string failed;
    auto fail = [&](const QueueError& error) {
        ++errors;
        std::lock_guard lock(failed_mutex);
        failed += error.message() + "\n";
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string owner = "w" + std::to_string(t);
            for (;;) {
                auto batch = store->dequeue_claim_batch({"default"}, now_ms(), std::nullopt, 8, {}, owner);
                if (!batch) {
                    fail(batch.error());
                    continue;
                }
                if (batch->jobs.empty()) return;
                taken += static_cast<int>(batch->jobs.size());
                std::vector<BatchCompletion> ends;
                for (const auto& job : batch->jobs)
                    ends.push_back(BatchCompletion{.job_id = job.id,
                                                   .task_name = job.task_name,
                                                   .result = std::nullopt,
                                                   .wall_time_ns = 1,
                                                   .fence = EndingFence{job.retry_count, owner}});
                auto done = store->complete_batch(std::move(ends), std::nullopt);
                if (!done) {
                    fail(done.error());
                    continue;
                }
                for (bool ok : *done) completed += ok ? 1 : 0;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0) << failed;
    EXPECT_EQ(taken.load(), kJobs);
    EXPECT_EQ(completed.load(), kJobs);
    EXPECT_EQ(scalar("SELECT count(*) FROM archived_jobs WHERE status = 2"), kJobs);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims"), 0);
}

KESTRO_ON_STORES(SharedWriteTest, Sqlite, Postgres);

}  // namespace
}  // namespace kestro::test
