// Schedulers racing on one store: several handles, each with connections of its own, dequeue from the
// same queues at once. Every job is taken exactly once, every expired one is ended exactly once, and a
// single due job has exactly one taker. (The lock and topic-lease races are in coordination_test.cpp
// and topic_store_test.cpp.)
#include <latch>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

// Threads race to dequeue from one database through separate handles, and the tests then compare
// what each thread was given with what the tables hold. Each thread starts from a latch, dequeues,
// and claims by id. One test drains a prepared backlog with four consumers, and the other repeats
// a two-sided race for a single job. Results are gathered during the race and asserted only after
// the threads are joined, so the final counts see a store at rest.
class ConcurrencySuite : public StoreSuite {
protected:
    // Another handle on the same database file or schema, with a pool of its own: what a second
    // worker process would open.
    Storage another_handle() {
        if (is_pg()) {
            auto opened = postgres::PostgresStorage::open(url_, 2, schema_, false);
            if (!opened) throw std::runtime_error(opened.error().message());
            return Storage(Storage::Backend{*opened});
        }
        auto opened = sqlite::SqliteStorage::open(dir.file("kestro.db"), 2, false);
        if (!opened) throw std::runtime_error(opened.error().message());
        return Storage(Storage::Backend{*opened});
    }
};
// The tests count rows with SQL, and another_handle knows how to open just these two backends.
KESTRO_ON_STORES(ConcurrencySuite, Sqlite, Postgres);

TEST_P(ConcurrencySuite, ConsumersOnSeveralHandlesTakeEveryJobOnce) {
    constexpr int kJobs = 2000;
    constexpr int kExpired = 100;
    constexpr int kConsumers = 4;
    for (const char* queue : {"a", "b"}) {
        NewJob j{.task_name = "t", .queue = queue};
        j.timeout_ms = 60'000;
        ok(store->enqueue_batch(std::vector<NewJob>(kJobs / 2, j)));
    }
    NewJob stale{.task_name = "t", .queue = "a"};
    // Long past, so these jobs are already expired when enqueued. No sweep runs in this test, so
    // the dequeues themselves must end them while looking for live work in queue a.
    stale.expires_at = 1;
    ok(store->enqueue_batch(std::vector<NewJob>(kExpired, stale)));

    std::mutex mutex;
    std::vector<std::string> errors;
    std::unordered_set<std::string> seen;
    std::vector<std::string> twice;
    std::latch start(kConsumers);
    std::vector<std::thread> consumers;
    for (int w = 0; w < kConsumers; ++w)
        consumers.emplace_back([&, w] {
            // Handle kind and dequeue form are crossed: workers 0 and 1 take batches, 2 and 3 take
            // single jobs, and in each pair the even one opens its own handle while the odd one
            // clones. The handle is made before the latch so that opening cost does not stagger
            // the start.
            Storage handle = w % 2 ? store->clone() : another_handle();
            const std::string owner = "worker-" + std::to_string(w);
            start.arrive_and_wait();
            for (;;) {
                std::vector<Job> jobs;
                if (w < 2) {
                    auto batch = handle.dequeue_batch({"a", "b"}, now_ms(), std::nullopt, 16, {});
                    if (!batch) {
                        std::lock_guard lock(mutex);
                        errors.push_back(batch.error().message());
                        return;
                    }
                    jobs = std::move(*batch);
                } else {
                    auto one = handle.dequeue({"a", "b"}, now_ms(), std::nullopt, {});
                    if (!one) {
                        std::lock_guard lock(mutex);
                        errors.push_back(one.error().message());
                        return;
                    }
                    if (*one) jobs.push_back(std::move(**one));
                }
                // Nothing is enqueued once the consumers run, so an empty result means this
                // consumer is finished. Jobs left behind by an early stop would show up in the
                // final counts.
                if (jobs.empty()) return;
                std::vector<std::string> ids;
                for (const auto& job : jobs) ids.push_back(job.id);
                // Claimed before the mutex is taken, so that bookkeeping does not serialise the
                // store calls under test.
                auto epochs = handle.claim_execution_batch(ids, owner);
                std::lock_guard lock(mutex);
                if (!epochs) errors.push_back(epochs.error().message());
                // Results are matched to ids by position. The loop is skipped when the whole call
                // failed, since there is nothing to index.
                for (std::size_t i = 0; epochs && i < ids.size(); ++i)
                    if (!(*epochs)[i]) errors.push_back("claim refused: " + ids[i]);
                // Recorded whether or not the claim succeeded, so a job handed out twice is
                // reported even if the second claim was refused.
                for (const auto& id : ids)
                    if (!seen.insert(id).second) twice.push_back(id);
            }
        });
    for (auto& t : consumers) t.join();

    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
    EXPECT_TRUE(twice.empty()) << twice.size() << " jobs taken twice, first: " << twice.front();
    // Exactly 2000: a lost job lowers the count, and an expired job handed to a consumer raises
    // it.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 1"), kJobs);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status <> 1"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), kJobs);
    // The 100 expired jobs must have left the jobs table for the archive, which is why the two
    // counts above find the 2000 taken jobs and nothing else.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE status = 5"), kExpired);
}

// Two handles reach for one due job at the same instant, a thousand times: one takes it, the other
// gets nothing; then both claim it, and one claim wins.
TEST_P(ConcurrencySuite, OneDueJobHasExactlyOneTaker) {
    constexpr int kRounds = 1000;
    Storage mine = store->clone();
    Storage theirs = another_handle();
    int doubles = 0;
    int misses = 0;
    int claim_faults = 0;
    std::vector<std::string> errors;
    for (int round = 0; round < kRounds; ++round) {
        const Job job = enqueue("race");
        // Each thread writes just the slot of its own side, and the slots are read after the join,
        // so no mutex is needed.
        std::optional<Job> got[2];
        std::optional<std::int64_t> epochs[2];
        std::optional<std::string> failed[2];
        // A latch cannot be reset, so each round needs a new one.
        std::latch start(2);
        auto reach = [&](Storage& handle, int side) {
            start.arrive_and_wait();
            auto taken = handle.dequeue({"race"}, now_ms(), std::nullopt, {});
            if (!taken) {
                failed[side] = taken.error().message();
                return;
            }
            got[side] = std::move(*taken);
            // Claims by the enqueued job's id even when this side's dequeue came back empty, so
            // the claim is contested in every round. Either side may win it.
            auto claimed = handle.claim_execution(job.id, "owner-" + std::to_string(side));
            if (!claimed) failed[side] = claimed.error().message();
            else epochs[side] = *claimed;
        };
        std::thread rival([&] { reach(theirs, 1); });
        reach(mine, 0);
        rival.join();
        for (const auto& f : failed)
            if (f) errors.push_back(*f);
        const int takers = (got[0] ? 1 : 0) + (got[1] ? 1 : 0);
        doubles += takers > 1;
        misses += takers == 0;
        // The sum is compared with 1 before being added: one epoch adds 0, while none or two add
        // 1.
        claim_faults += (epochs[0] ? 1 : 0) + (epochs[1] ? 1 : 0) != 1;
    }
    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
    EXPECT_EQ(doubles, 0);
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(claim_faults, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 1"), kRounds);
}

}  // namespace
}  // namespace kestro::test
