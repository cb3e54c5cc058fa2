// Many threads on one database file: every job is taken and completed exactly once, none is lost,
// and no busy-database error reaches a caller.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

// Producer threads enqueue jobs over two queues while consumer threads take them in batches, claim
// each job and complete the batch, until a dequeue comes back empty with every producer done. The
// threads share atomic counters, an error list and a set of seen ids, the last two each under its
// own mutex. After the joins the main thread checks these against each other and against the row
// counts in the database.
TEST_F(StoreTest, EightProducersFourConsumersTwentyThousandJobs) {
    constexpr int kProducers = 8;
    constexpr int kConsumers = 4;
    constexpr int kJobs = 20'000;
    // 20,000 / 8 = 2,500 with no remainder. Counts that do not divide evenly would enqueue fewer
    // than kJobs and fail the totals below.
    constexpr int kPerProducer = kJobs / kProducers;

    std::atomic<int> enqueued{0};
    std::atomic<int> completed{0};
    std::atomic<int> producers_done{0};
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    std::mutex seen_mutex;
    std::unordered_set<std::string> seen;
    // Runs on producer and consumer threads alike, hence the lock. The list is read without it
    // only after the joins.
    auto record_error = [&](const QueueError& e) {
        std::lock_guard lock(errors_mutex);
        errors.push_back(e.message());
    };

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            Storage handle = facade->clone();
            for (int i = 0; i < kPerProducer; ++i) {
                NewJob j;
                j.task_name = "task";
                j.queue = (i % 2) ? "a" : "b";
                // The casts keep the low byte, so i = 256 gives 0 again and payloads repeat; jobs
                // are told apart by id alone.
                j.payload = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(i)};
                if (auto r = handle.enqueue(std::move(j)); r) {
                    ++enqueued;
                } else {
                    record_error(r.error());
                }
            }
            ++producers_done;
        });
    for (int w = 0; w < kConsumers; ++w)
        threads.emplace_back([&, w] {
            Storage handle = facade->clone();
            const std::string owner = "worker-" + std::to_string(w);
            for (;;) {
                auto jobs = handle.dequeue_batch({"a", "b"}, now_ms(), std::nullopt, 16, {});
                if (!jobs) {
                    record_error(jobs.error());
                    continue;
                }
                if (jobs->empty()) {
                    // Done once every producer has finished and nothing is left to take.
                    if (producers_done.load() == kProducers) break;
                    // Every dequeue is a write transaction: an idle consumer that spun on it would
                    // starve the producers of the write lock, which no real worker does (it polls).
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                std::vector<BatchCompletion> done;
                {
                    // One set serves all consumers, so a failed insert catches a job handed to two
                    // of them as well as one handed twice to the same consumer.
                    std::lock_guard lock(seen_mutex);
                    for (const auto& job : *jobs) {
                        EXPECT_TRUE(seen.insert(job.id).second) << "taken twice: " << job.id;
                        done.push_back({job.id, job.task_name, Bytes{1}, 1});
                    }
                }
                // Claims come before completion, so the final check for zero execution_claims
                // shows that completing a batch also removes its claims. A failed claim does not
                // stop the batch, but its recorded error fails the test.
                for (const auto& job : *jobs)
                    if (auto c = handle.claim_execution(job.id, owner); !c) record_error(c.error());
                if (auto r = handle.complete_batch(std::move(done), std::nullopt); r) {
                    // Counted from jobs, because done has been moved from by now.
                    completed += static_cast<int>(jobs->size());
                } else {
                    record_error(r.error());
                }
            }
        });
    for (auto& t : threads) t.join();

    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(enqueued.load(), kJobs);
    EXPECT_EQ(completed.load(), kJobs);
    // Needed beside the completed total, which would still add up if one job were lost and another
    // completed twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"), kJobs);
    // DISTINCT shows that each job left a metrics row, not that it left just one.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT job_id) FROM task_metrics"), kJobs);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), 0);
}

}  // namespace
}  // namespace kestro::test
