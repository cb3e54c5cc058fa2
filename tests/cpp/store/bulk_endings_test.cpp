// The bulk endings on every store: expiry, revoke_task and purge_queue end Pending jobs only, as
// Cancelled with their reason, archived, in batches of 500, with the jobs that waited on them; and a
// job a worker takes while a sweep runs is never ended under it.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

class BulkEndingSuite : public StoreSuite {
protected:
    NewJob job_in(const std::string& queue, const std::string& task = "t", std::optional<std::string> ns = {}) {
        NewJob j{.task_name = task, .queue = queue};
        j.payload = {4, 2};
        j.timeout_ms = 60'000;
        j.namespace_ = std::move(ns);
        return j;
    }
    Job job(const std::string& id) {
        auto found = ok(store->get_job(id, std::nullopt));
        EXPECT_TRUE(found) << id;
        return found ? *found : Job{};
    }
};
KESTRO_ON_EVERY_STORE(BulkEndingSuite);

TEST_P(BulkEndingSuite, ExpiryEndsExpiredPendingJobsAndTheirDependents) {
    const std::int64_t now = now_ms();
    NewJob expiring = job_in("q");
    expiring.expires_at = now - 1;
    expiring.scheduled_at = now + 60'000;  // not due: the sweep, not a dequeue, ends it
    const Job expired = ok(store->enqueue(expiring));
    NewJob at_now = job_in("q");
    at_now.expires_at = now;
    at_now.scheduled_at = now + 60'000;
    const Job kept = ok(store->enqueue(at_now));
    NewJob waiting = job_in("w");
    waiting.depends_on = {expired.id};
    const Job dependent = ok(store->enqueue(waiting));

    EXPECT_EQ(ok(store->expire_pending_jobs(now)), 1u);
    const Job ended = job(expired.id);
    EXPECT_EQ(ended.status, JobStatus::Cancelled);
    EXPECT_EQ(ended.error, "expired");
    EXPECT_EQ(ended.completed_at, now);
    EXPECT_EQ(job(kept.id).status, JobStatus::Pending) << "an expiry equal to now has not passed";
    // Redis's sweep leaves the dependents waiting; the SQL stores end them in the sweep's transaction.
    if (!is_redis()) {
        EXPECT_EQ(job(dependent.id).status, JobStatus::Cancelled);
        EXPECT_EQ(job(dependent.id).error, "dependency cancelled: " + expired.id);
    }
    if (!is_redis()) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE id = '" + expired.id + "'"), 0);
    }
    EXPECT_EQ(ok(store->expire_pending_jobs(now)), 0u);
}

TEST_P(BulkEndingSuite, RevokeAndPurgeEndOnlyPendingJobsOfTheirTaskOrQueue) {
    const Job running = ok(store->enqueue(job_in("r", "revoke-me")));
    ASSERT_TRUE(ok(store->dequeue({"r"}, now_ms(), std::nullopt, {})));
    const Job revoked = ok(store->enqueue(job_in("r", "revoke-me")));
    const Job other_task = ok(store->enqueue(job_in("r", "keep-me")));
    for (int i = 0; i < 3; ++i) ok(store->enqueue(job_in("purge-me")));
    ok(store->enqueue(job_in("purge-me", "t", "ns")));
    const Job other_queue = ok(store->enqueue(job_in("keep")));

    EXPECT_EQ(ok(store->revoke_task("revoke-me", "ns")), 0u) << "a namespace keeps the sweep inside it";
    EXPECT_EQ(ok(store->revoke_task("revoke-me", std::nullopt)), 1u);
    EXPECT_EQ(job(revoked.id).status, JobStatus::Cancelled);
    EXPECT_EQ(job(revoked.id).error, "revoked");
    EXPECT_EQ(job(running.id).status, JobStatus::Running);
    EXPECT_EQ(job(other_task.id).status, JobStatus::Pending);

    EXPECT_EQ(ok(store->purge_queue("purge-me", "ns")), 1u);
    EXPECT_EQ(ok(store->purge_queue("purge-me", std::nullopt)), 3u);
    EXPECT_EQ(job(other_queue.id).status, JobStatus::Pending);
    EXPECT_EQ(ok(store->stats_by_queue("purge-me", std::nullopt)).cancelled, 4);
    EXPECT_EQ(ok(store->stats_by_queue("purge-me", std::nullopt)).pending, 0);
}

TEST_P(BulkEndingSuite, SweepsRunInBatchesOfFiveHundred) {
    for (const int n : {500, 1'001}) {
        SCOPED_TRACE(n);
        const std::string queue = fmt::format("big{}", n);
        ok(store->enqueue_batch(std::vector<NewJob>(static_cast<std::size_t>(n), job_in(queue))));
        EXPECT_EQ(ok(store->purge_queue(queue, std::nullopt)), static_cast<std::uint64_t>(n));
        const auto stats = ok(store->stats_by_queue(queue, std::nullopt));
        EXPECT_EQ(stats.pending, 0);
        EXPECT_EQ(stats.cancelled, n);
    }
}

// Workers take jobs (dequeue, then claim, on their own connections) while revoke_task or the expiry
// sweeps the same queue: every job ends one way only, and no job a worker took is ever ended by a sweep.
TEST_P(BulkEndingSuite, ASweepNeverEndsAJobAWorkerTook) {
    constexpr int kJobs = 600;
    for (const bool expiry : {false, true}) {
        SCOPED_TRACE(expiry ? "expire_pending_jobs" : "revoke_task");
        const std::string queue = expiry ? "race-expiry" : "race-revoke";
        NewJob j = job_in(queue, queue);
        if (expiry) j.expires_at = now_ms() + 300;  // expires while the workers are still taking jobs
        ok(store->enqueue_batch(std::vector<NewJob>(kJobs, j)));
        const auto sweep = [&](std::int64_t now) {
            return expiry ? store->expire_pending_jobs(now) : store->revoke_task(queue, std::nullopt);
        };

        std::atomic<bool> done{false};
        std::atomic<int> sweeps{0};
        std::atomic<std::uint64_t> swept{0};
        std::mutex taken_mutex;
        std::vector<std::pair<std::string, std::string>> taken;  // job, owner
        const auto taken_count = [&] {
            std::lock_guard lock(taken_mutex);
            return taken.size();
        };
        std::vector<std::thread> workers;
        for (int w = 0; w < 3; ++w)
            workers.emplace_back([&, owner = fmt::format("w{}", w)] {
                for (;;) {
                    // The last jobs wait for a sweep, so that one meets Pending jobs however the
                    // threads are scheduled.
                    while (sweeps.load() == 0 && taken_count() >= std::size_t{kJobs - 100}) std::this_thread::yield();
                    auto got = store->dequeue({queue}, now_ms(), std::nullopt, {});
                    ASSERT_TRUE(got) << got.error().message();
                    if (!*got) return;
                    auto epoch = store->claim_execution((*got)->id, owner);
                    ASSERT_TRUE(epoch && *epoch) << (*got)->id;
                    std::lock_guard lock(taken_mutex);
                    taken.emplace_back((*got)->id, owner);
                }
            });
        std::thread sweeper([&] {
            [&] {
                // Into the middle of the workers' run, not before it.
                while (!done && taken_count() < 100) std::this_thread::yield();
                while (!done) {
                    auto n = sweep(now_ms());
                    ASSERT_TRUE(n) << n.error().message();
                    swept += *n;
                    ++sweeps;
                }
            }();
            ++sweeps;  // a failed sweep must not hold the workers
        });
        for (auto& t : workers) t.join();
        done = true;
        sweeper.join();
        swept += ok(sweep(now_ms() + 1'000));

        for (const auto& [id, owner] : taken) {
            const Job left = job(id);
            EXPECT_EQ(left.status, JobStatus::Running) << id << " was taken, then ended: " << left.error.value_or("");
            EXPECT_FALSE(ok(store->check_fence(id, owner, 0, std::nullopt, std::nullopt))) << "its worker still holds it";
        }
        const auto stats = ok(store->stats_by_queue(queue, std::nullopt));
        EXPECT_EQ(stats.running, static_cast<std::int64_t>(taken.size()));
        EXPECT_EQ(stats.pending, 0);
        // A dequeue ends the expired jobs it meets itself; the sweeps end the rest.
        EXPECT_EQ(static_cast<std::int64_t>(taken.size()) + stats.cancelled, kJobs);
        if (!expiry) {
            EXPECT_EQ(static_cast<std::int64_t>(swept.load()), stats.cancelled);
        }
        EXPECT_LE(static_cast<std::int64_t>(swept.load()), stats.cancelled);
        // The expiry may find nothing left: a dequeue ends the expired jobs it meets itself.
        if (!expiry) {
            EXPECT_GT(swept.load(), 0u) << "the sweep never met the workers";
        }
    }
}

}  // namespace
}  // namespace kestro::test
