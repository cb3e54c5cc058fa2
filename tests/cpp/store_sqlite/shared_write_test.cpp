// Shared writes: a writer arriving while another one's shared write runs its body hands its own body
// over and gets the answer it would have had alone. Each body's work stands or falls by its own result;
// the poll tick's take and the result loop's endings, which use them, still end every job once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

Result<int> insert_name(sqlite::SqliteConnection& c, const std::string& name) {
    auto n = c.execute(sql::Statement{"INSERT INTO shared_t (name) VALUES ('" + name + "')", {}, false});
    if (!n) return std::unexpected(std::move(n).error());
    return 1;
}

struct Case {
    const char* label;
    bool leader_fails;
    bool handed_fails;
};

// The leader holds its transaction open 200 ms after the second writer starts, long enough for it to
// be handed over; the handed body runs on the leader's thread.
TEST_F(StoreTest, HandedBodyKeepsItsOwnOutcome) {
    sql("CREATE TABLE shared_t (name TEXT)");
    for (const Case& k : {Case{"both succeed", false, false}, Case{"handed body fails", false, true},
                          Case{"leader fails", true, false}}) {
        SCOPED_TRACE(k.label);
        sql("DELETE FROM shared_t");
        std::atomic<bool> leader_in{false};
        std::thread::id leader_thread, handed_thread;
        Result<int> leader_result = 0, handed_result = 0;
        std::thread leader([&] {
            leader_thread = std::this_thread::get_id();
            leader_result = store->shared_write([&](sqlite::SqliteConnection& c) -> Result<int> {
                auto r = insert_name(c, "leader");
                leader_in = true;
                std::this_thread::sleep_for(200ms);
                if (k.leader_fails) return fail(QueueError::Storage{"leader body failed"});
                return r;
            });
        });
        while (!leader_in) std::this_thread::sleep_for(1ms);
        handed_result = store->shared_write([&](sqlite::SqliteConnection& c) -> Result<int> {
            handed_thread = std::this_thread::get_id();
            auto r = insert_name(c, "handed");
            if (k.handed_fails) return fail(QueueError::Storage{"handed body failed"});
            return r;
        });
        leader.join();
        EXPECT_EQ(handed_thread, leader_thread) << "the second body was not handed over";
        EXPECT_EQ(leader_result.has_value(), !k.leader_fails);
        EXPECT_EQ(handed_result.has_value(), !k.handed_fails);
        if (!handed_result) {
            EXPECT_EQ(handed_result.error().message(), "storage error: handed body failed");
        }
        EXPECT_EQ(scalar("SELECT count(*) FROM shared_t WHERE name = 'leader'"), k.leader_fails ? 0 : 1);
        EXPECT_EQ(scalar("SELECT count(*) FROM shared_t WHERE name = 'handed'"), k.handed_fails ? 0 : 1);
    }
}

// A shared write started from inside one on the same thread cannot wait for itself: refused at once.
TEST_F(StoreTest, SharedWriteInsideOneOnTheSameThreadIsRefused) {
    const auto started = std::chrono::steady_clock::now();
    auto outer = store->shared_write([&](sqlite::SqliteConnection&) -> Result<int> {
        auto inner = store->shared_write([](sqlite::SqliteConnection&) -> Result<int> { return 1; });
        if (inner) return 1;
        return fail(inner.error());
    });
    ASSERT_FALSE(outer);
    EXPECT_NE(outer.error().message().find("cannot start a transaction within a transaction"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "waited for the busy timeout (5 s)";
}

// Takers and enders on four threads of one store, their writes meeting and sharing commits: every job
// is taken once and completed once.
TEST_F(StoreTest, SharedTakesAndEndingsEndEveryJobOnce) {
    constexpr int kJobs = 2000;
    std::vector<NewJob> jobs(kJobs);
    for (auto& j : jobs) {
        j.task_name = "task";
        j.queue = "default";
    }
    ASSERT_TRUE(facade->enqueue_batch(std::move(jobs)));
    std::atomic<int> taken{0}, completed{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string owner = "w" + std::to_string(t);
            for (;;) {
                auto batch = facade->dequeue_claim_batch({"default"}, now_ms(), std::nullopt, 8, {}, owner);
                if (!batch) {
                    ++errors;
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
                auto done = facade->complete_batch(std::move(ends), std::nullopt);
                if (!done) {
                    ++errors;
                    continue;
                }
                for (bool ok : *done) completed += ok ? 1 : 0;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(taken.load(), kJobs);
    EXPECT_EQ(completed.load(), kJobs);
    EXPECT_EQ(scalar("SELECT count(*) FROM archived_jobs WHERE status = 2"), kJobs);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM execution_claims"), 0);
}

}  // namespace
}  // namespace kestro::test
