// The expiry sweep's index (jobs:expiry) holds the jobs that may still expire: every ending takes its
// job's entry with it, on each path that ends a job (the drain's batches included), while a job back in
// Pending or still running keeps it. An entry an earlier build left behind with an ended job is
// dropped by the sweep when it comes due, ending nothing, and goes with its job when the job is purged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_redis/store_fixture.hpp"

namespace kestro::redis {
namespace {

using test_support::ok;

constexpr std::int64_t kHour = 3'600'000;

class ExpiryIndex : public test_support::RedisStoreTest {
protected:
    NewJob expiring(const std::string& queue, std::int64_t expires_at = now_ms() + kHour) {
        return NewJob{.task_name = "t", .queue = queue, .max_retries = 3, .expires_at = expires_at};
    }
    // Taken with its execution claim, and the fence of its attempt.
    std::pair<Job, EndingFence> claimed(NewJob request) {
        const std::string queue = request.queue;
        (void)ok(store->enqueue(std::move(request)));
        auto batch = ok(store->dequeue_claim_batch({queue}, now_ms(), std::nullopt, 1, {}, "w"));
        if (batch.jobs.size() != 1) throw std::runtime_error("nothing claimed from " + queue);
        return {batch.jobs[0], EndingFence{.attempt = batch.jobs[0].retry_count, .owner = "w", .epoch = batch.epochs[0]}};
    }
    std::string index() const { return store->key({"jobs", "expiry"}); }
    bool filed(const std::string& id) { return raw({"ZSCORE", index(), id}).is_string(); }
    long long entries() { return raw({"ZCARD", index()}).integer; }
};

TEST_F(ExpiryIndex, EveryEndingTakesTheEntryAndAJobThatMayStillExpireKeepsIt) {
    // Each row acts on a queue of its own and returns the job to look for; `kept` says whether the job
    // may still expire (it is live and not ended), and so keeps its entry.
    struct Row {
        const char* path;
        std::function<Job(const std::string& queue)> act;
        bool kept;
    };
    const auto batch_completed = [&](NewJob request) {
        auto [job, fence] = claimed(std::move(request));
        const auto done = ok(store->complete_batch({BatchCompletion{.job_id = job.id, .task_name = "t", .fence = fence}},
                                                   std::nullopt));
        EXPECT_EQ(done, std::vector<bool>{true});
        return job;
    };
    const std::vector<Row> rows{
        {"completed",
         [&](const std::string& q) {
             auto [job, fence] = claimed(expiring(q));
             ok(store->complete_job(job.id, std::nullopt, fence, std::nullopt));
             return job;
         },
         false},
        {"completed in a batch (one transaction)", [&](const std::string& q) { return batch_completed(expiring(q)); },
         false},
        {"completed in a batch, holding a unique key (the batched scripts)",
         [&](const std::string& q) {
             NewJob j = expiring(q);
             j.unique_key = "u" + q;
             return batch_completed(std::move(j));
         },
         false},
        {"cancelled on request while running",
         [&](const std::string& q) {
             auto [job, fence] = claimed(expiring(q));
             ok(store->mark_cancelled(job.id, fence, std::nullopt));
             return job;
         },
         false},
        {"cancelled while waiting",
         [&](const std::string& q) {
             const Job job = ok(store->enqueue(expiring(q)));
             EXPECT_TRUE(ok(store->cancel_job(job.id, std::nullopt)));
             return job;
         },
         false},
        {"prerequisite cancelled",
         [&](const std::string& q) {
             const Job first = ok(store->enqueue(expiring(q + "first")));
             NewJob j = expiring(q);
             j.depends_on = {first.id};
             const Job job = ok(store->enqueue(std::move(j)));
             EXPECT_TRUE(ok(store->cancel_job(first.id, std::nullopt)));
             EXPECT_FALSE(filed(first.id));
             return job;
         },
         false},
        {"dead after its last attempt",
         [&](const std::string& q) {
             auto [job, fence] = claimed(expiring(q));
             ok(store->move_to_dead_letter(job, "boom", std::nullopt, false, fence));
             return job;
         },
         false},
        {"shed to the dead letters while waiting",
         [&](const std::string& q) {
             const Job job = ok(store->enqueue(expiring(q)));
             ok(store->move_to_dead_letter(job, "shed", std::nullopt, true));
             return job;
         },
         false},
        {"expired at take",
         [&](const std::string& q) {
             const Job job = ok(store->enqueue(expiring(q, now_ms() - 1)));
             EXPECT_FALSE(ok(store->dequeue(q, now_ms(), std::nullopt)));
             return job;
         },
         false},
        {"expiry sweep",
         [&](const std::string& q) {
             const Job job = ok(store->enqueue(expiring(q, now_ms() - 1)));
             EXPECT_GE(ok(store->expire_pending_jobs(now_ms())), 1u);
             return job;
         },
         false},
        {"queue purged",
         [&](const std::string& q) {
             const Job job = ok(store->enqueue(expiring(q)));
             EXPECT_EQ(ok(store->purge_queue(q, std::nullopt)), 1u);
             return job;
         },
         false},
        {"task revoked",
         [&](const std::string& q) {
             NewJob j = expiring(q);
             j.task_name = "revoked" + q;
             const Job job = ok(store->enqueue(std::move(j)));
             EXPECT_EQ(ok(store->revoke_task("revoked" + q, std::nullopt)), 1u);
             return job;
         },
         false},
        {"taken", [&](const std::string& q) { return claimed(expiring(q)).first; }, true},
        {"retried",
         [&](const std::string& q) {
             auto [job, fence] = claimed(expiring(q));
             ok(store->retry_job(job.id, now_ms() + 60'000, fence, std::nullopt));
             return job;
         },
         true},
        {"handed back",
         [&](const std::string& q) {
             auto [job, fence] = claimed(expiring(q));
             EXPECT_TRUE(ok(store->hand_back_job(job.id, now_ms() + 60'000, fence, std::nullopt)));
             return job;
         },
         true},
        {"requeued",
         [&](const std::string& q) {
             const Job job = claimed(expiring(q)).first;
             EXPECT_TRUE(ok(store->requeue_job(job.id, now_ms(), std::nullopt)));
             return job;
         },
         true},
        {"durable sleep",
         [&](const std::string& q) {
             auto [job, fence] = claimed(expiring(q));
             (void)ok(store->commit_sleep_step(
                 StepCommitRequest{.job_id = job.id, .step_key = "nap", .seq = 0, .kind = StepKind::Sleep}, "w", 0,
                 fence.epoch, now_ms() + 60'000, StepLimits{}, std::nullopt));
             return job;
         },
         true},
    };
    long long kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        const Job job = rows[i].act("q" + std::to_string(i));
        EXPECT_EQ(filed(job.id), rows[i].kept);
        const auto live = ok(store->get_job(job.id, std::nullopt));
        ASSERT_TRUE(live);
        EXPECT_EQ(is_finished(live->status), !rows[i].kept) << "the row ends its job, or keeps it live";
        kept += rows[i].kept ? 1 : 0;
        EXPECT_EQ(entries(), kept) << "entries of no live job";
    }
}

// The drain's way: 2,000 jobs with an hour to live, taken and completed in batches, leave no entry.
TEST_F(ExpiryIndex, TwoThousandCompletedJobsLeaveNoEntries) {
    (void)ok(store->enqueue_batch(std::vector<NewJob>(2'000, expiring("q"))));
    EXPECT_EQ(entries(), 2'000);
    for (;;) {
        auto batch = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 100, {}, "w"));
        if (batch.jobs.empty()) break;
        std::vector<BatchCompletion> done;
        for (std::size_t i = 0; i < batch.jobs.size(); ++i)
            done.push_back({.job_id = batch.jobs[i].id,
                            .task_name = "t",
                            .fence = EndingFence{.attempt = 0, .owner = "w", .epoch = batch.epochs[i]}});
        const auto completed = ok(store->complete_batch(std::move(done), std::nullopt));
        EXPECT_EQ(std::count(completed.begin(), completed.end(), true), static_cast<long>(batch.jobs.size()));
    }
    EXPECT_EQ(ok(store->stats(std::nullopt)).completed, 2'000);
    EXPECT_EQ(entries(), 0);
}

// What an earlier build's process leaves: an ended job whose entry stayed behind. When the entry comes
// due the sweep drops it and ends nothing, as it does an entry whose job is gone; one not yet due goes
// when its archived job is purged. An enqueue refused (a debounced one at its queue's cap) files none.
TEST_F(ExpiryIndex, EntriesOfEndedOrMissingJobsEndNothingAndGo) {
    const std::int64_t now = now_ms();
    auto [done, fence] = claimed(expiring("q", now + 1'000));
    ok(store->complete_job(done.id, std::nullopt, fence, std::nullopt));
    auto [purged, purged_fence] = claimed(expiring("q", now + kHour));
    ok(store->complete_job(purged.id, std::nullopt, purged_fence, std::nullopt));
    raw({"ZADD", index(), std::to_string(now + 1'000), done.id});
    raw({"ZADD", index(), std::to_string(now + 1'000), "never-enqueued"});
    raw({"ZADD", index(), std::to_string(now + kHour), purged.id});
    const Job waiting = ok(store->enqueue(expiring("q", now + kHour)));

    EXPECT_EQ(ok(store->expire_pending_jobs(now + 2'000)), 0u);
    const auto archived = ok(store->get_job(done.id, std::nullopt));
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->status, JobStatus::Complete);
    EXPECT_FALSE(archived->error);
    EXPECT_FALSE(filed(done.id));
    EXPECT_FALSE(filed("never-enqueued"));
    EXPECT_TRUE(filed(purged.id)) << "not due yet";

    EXPECT_GE(ok(store->purge_completed(now_ms() + 1)), 2u);
    EXPECT_FALSE(filed(purged.id));
    EXPECT_TRUE(filed(waiting.id));

    NewJob debounced = expiring("capped");
    debounced.debounce_key = "d";
    const DebounceOptions capped{.window_ms = 1'000, .max_wait_ms = 60'000, .max_pending = 0};
    EXPECT_FALSE(store->enqueue_debounced(debounced, capped));
    EXPECT_EQ(entries(), 1) << "the waiting job's alone";
}

}  // namespace
}  // namespace kestro::redis
