// A job's payload costs the worker nothing while the worker has no use for the job: a job it passes
// over at the head of its queue, or a running job of another namespace its scans look past. Each test
// runs on a server of its own and reads what the server sent (INFO stats) and did.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_redis/private_server.hpp"
#include "tests/cpp/store_redis/store_fixture.hpp"

namespace kestro::redis {
namespace {

using test_support::ok;

// About 3.6 MB as the store writes it.
Bytes big_payload() {
    Bytes out(1 << 20);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    return out;
}

class PassedOver : public ::testing::Test {
protected:
    void SetUp() override {
        if (server.url().empty()) GTEST_SKIP() << "redis-server not available";
        auto opened = RedisStorage::open(server.url(), "p:");
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    long long document_size(const std::string& id) {
        auto c = ok(store->connect());
        return ok(c->command({"STRLEN", store->key({"job", id})})).integer;
    }
    // Seconds to drain `queue` one dequeue at a time, as a worker taking one job per poll does.
    double drain(const std::string& queue, const Namespace& ns) {
        const auto start = std::chrono::steady_clock::now();
        while (ok(store->dequeue(queue, now_ms(), ns))) {
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    test_support::PrivateRedis server;
    std::shared_ptr<RedisStorage> store;
};

// A job the worker cannot take yet sits at the head of its queue: one of another namespace on the
// same queue name, or one waiting on a prerequisite that is still running (itself large too). Idle
// polls send less than one copy of its document in all, and the worker's own jobs behind it keep
// their pace against the same jobs on a queue without it. Once the job can be taken, it is, whole.
TEST_F(PassedOver, ABigJobAtTheHeadCostsThePollsNothing) {
    struct Case {
        const char* what;
        Namespace mine;
        // Enqueues the big job at the head of "q" and returns it; `release` makes it claimable by `takes`.
        std::function<Job()> big;
        std::function<void()> release;
        Namespace takes;
    };
    std::string prerequisite;
    const std::vector<Case> cases{
        {"another namespace", "mine",
         [&] {
             return ok(store->enqueue(
                 NewJob{.task_name = "t", .queue = "q", .payload = big_payload(), .priority = 5, .namespace_ = "other"}));
         },
         [] {}, "other"},
        {"waiting on a running prerequisite", std::nullopt,
         [&] {
             prerequisite = ok(store->enqueue(NewJob{.task_name = "t", .queue = "first", .payload = big_payload()})).id;
             EXPECT_TRUE(ok(store->dequeue("first", now_ms(), std::nullopt)));
             return ok(store->enqueue(NewJob{
                 .task_name = "t", .queue = "q", .payload = big_payload(), .priority = 5, .depends_on = {prerequisite}}));
         },
         [&] { ASSERT_TRUE(store->complete_job(prerequisite, std::nullopt, EndingFence{.attempt = 0}, std::nullopt)); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)ok(ok(store->connect())->command({"FLUSHALL"}));
        const Job big = c.big();
        const long long size = document_size(big.id);
        ASSERT_GT(size, 3'000'000);

        const long long before = server.output_bytes();
        for (int i = 0; i < 10; ++i) {
            EXPECT_FALSE(ok(store->dequeue("q", now_ms(), c.mine)));
            EXPECT_TRUE(ok(store->dequeue_claim_batch({"q"}, now_ms(), c.mine, 16, {}, "w")).jobs.empty());
        }
        EXPECT_LT(server.output_bytes() - before, size) << "20 idle polls sent less than one copy in all";

        // The worker's own jobs: the same number on a queue of their own and behind the big job, drained
        // in turns; the best round of each.
        constexpr int kJobs = 150;
        double alone = 1e9, behind = 1e9;
        for (int round = 0; round < 3; ++round) {
            for (const std::string queue : {"alone", "q"}) {
                std::vector<NewJob> jobs(kJobs, NewJob{.task_name = "t", .queue = queue, .namespace_ = c.mine});
                ASSERT_EQ(ok(store->enqueue_batch(std::move(jobs))).size(), std::size_t{kJobs});
            }
            alone = std::min(alone, drain("alone", c.mine));
            behind = std::min(behind, drain("q", c.mine));
        }
        EXPECT_GT(alone / behind, 1.0 / 3) << "jobs behind the big one keep at least a third of their rate: "
                                           << kJobs / alone << " jobs/s alone, " << kJobs / behind << " behind it";

        c.release();
        auto taken = ok(store->dequeue("q", now_ms(), c.takes));
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->id, big.id);
        EXPECT_EQ(taken->payload, big_payload());
    }
}

// A big job's take moves its document to the worker once and nothing back: the claim changes the
// stored text where it lies (no script reads it whole), and the worker reads it after. Taken with or
// without an execution claim, ahead of a small job, it comes back whole and is stored exactly as the
// worker writes a Running job.
TEST_F(PassedOver, ATakeMovesABigDocumentOnce) {
    struct Case {
        const char* what;
        std::function<std::vector<Job>()> take;
    };
    const std::vector<Case> cases{
        {"dequeue", [&] {
             std::vector<Job> out;
             while (auto j = ok(store->dequeue("q", now_ms(), std::nullopt))) out.push_back(std::move(*j));
             return out;
         }},
        {"batch take with claims",
         [&] { return ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 8, {}, "w")).jobs; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)ok(ok(store->connect())->command({"FLUSHALL"}));
        const Job big = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .payload = big_payload()}));
        const Job small = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .payload = {1, 2}}));
        const long long size = document_size(big.id);
        server.reset_counters();
        const long long sent = server.output_bytes(), read = server.input_bytes();
        const std::vector<Job> taken = c.take();
        const long long sent_by_take = server.output_bytes() - sent, read_by_take = server.input_bytes() - read;
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].id, big.id);
        EXPECT_EQ(taken[1].id, small.id);
        EXPECT_EQ(taken[0].payload, big_payload());
        EXPECT_LT(sent_by_take, size + size / 2) << "the document sent once (its first piece twice)";
        EXPECT_LT(read_by_take, size / 10) << "nothing of it sent back";
        EXPECT_EQ(server.command_calls().count("get"), 0u) << "no whole read of it inside a script";
        for (const Job& j : taken) {
            EXPECT_EQ(j.status, JobStatus::Running);
            auto c = ok(store->connect());
            EXPECT_EQ(ok(c->command({"GET", store->key({"job", j.id})})).str, *j.to_json());
        }
        // Its completion reads it in pieces as well, and archives it whole.
        server.reset_counters();
        std::vector<BatchCompletion> batch;
        for (const Job& j : taken) batch.push_back({j.id, "t", Bytes{9}, 1, std::nullopt});
        EXPECT_EQ(ok(store->complete_batch(batch, std::nullopt)), std::vector<bool>({true, true}));
        const auto calls = server.command_calls();
        EXPECT_EQ(calls.count("get"), 0u);
        EXPECT_EQ(calls.contains("mget") ? calls.at("mget") : 0, 1) << "the claims and the small document in one MGET";
        EXPECT_EQ(calls.contains("getrange") ? calls.at("getrange") : 0, (size + (1 << 20) - 1) >> 20)
            << "the big document in pieces, the small one not";
        auto archived = ok(store->get_job(big.id, std::nullopt));
        ASSERT_TRUE(archived);
        EXPECT_EQ(archived->status, JobStatus::Complete);
        EXPECT_EQ(archived->payload, big_payload());
    }
}

// A completion reads whole, in the one MGET with the claims, only the documents its own store took
// small; a job its store did not take (another process's store) is read in pieces, small or big, so
// no reply holds a big document whole whoever took it. Every job is archived whole either way.
TEST_F(PassedOver, ACompletionReadsWholeOnlyWhatItsStoreTookSmall) {
    for (const bool same_store : {true, false}) {
        SCOPED_TRACE(same_store ? "completed by the store that took them" : "completed by another store");
        (void)ok(ok(store->connect())->command({"FLUSHALL"}));
        const Job big = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .payload = big_payload()}));
        std::vector<Job> smalls;
        for (int i = 0; i < 3; ++i)
            smalls.push_back(ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .payload = {1, 2}})));
        const long long size = document_size(big.id);
        const std::vector<Job> taken = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 8, {}, "w")).jobs;
        ASSERT_EQ(taken.size(), 4u);
        auto completer = same_store ? store : ok(RedisStorage::open(server.url(), "p:"));

        server.reset_counters();
        const long long sent = server.output_bytes();
        std::vector<BatchCompletion> batch;
        for (const Job& j : taken) batch.push_back({j.id, "t", Bytes{9}, 1, EndingFence{.attempt = 0}});
        EXPECT_EQ(ok(completer->complete_batch(batch, std::nullopt)), std::vector<bool>(4, true));
        const auto calls = server.command_calls();
        const auto count = [&](const char* name) { return calls.contains(name) ? calls.at(name) : 0; };
        EXPECT_EQ(count("get"), 0);
        EXPECT_EQ(count("mget"), 1);
        EXPECT_EQ(count("getrange"), ((size + (1 << 20) - 1) >> 20) + (same_store ? 0 : 3))
            << "the big document in pieces; the small ones in the MGET only where their store took them";
        EXPECT_LT(server.output_bytes() - sent, size + size / 2) << "the big document sent once";
        for (const Job& j : taken) {
            auto archived = ok(store->get_job(j.id, std::nullopt));
            ASSERT_TRUE(archived);
            EXPECT_EQ(archived->status, JobStatus::Complete);
            EXPECT_EQ(archived->payload, j.id == big.id ? big_payload() : (Bytes{1, 2}));
        }
    }
}

// The reap's scans over running jobs, the pending-expiry sweep and the counts a dispatch checks its
// limits with read the fields they decide on: a large job of another namespace (running, its claim held by a dead
// worker and past its time limit; and pending with an expiry to come) costs each scan less than one
// copy of its document. Scanned for its own namespace, the running job comes back whole.
TEST_F(PassedOver, ScansReadTheFieldsTheyDecideOn) {
    const std::int64_t now = now_ms();
    const Job running = ok(store->enqueue(
        NewJob{.task_name = "t", .queue = "q", .payload = big_payload(), .timeout_ms = 1, .namespace_ = "other"}));
    ASSERT_TRUE(ok(store->dequeue("q", now, "other")));
    ASSERT_TRUE(ok(store->claim_execution(running.id, "dead-worker")));
    const Job pending = ok(store->enqueue(NewJob{
        .task_name = "t", .queue = "later", .payload = big_payload(), .expires_at = now + 3'600'000, .namespace_ = "other"}));
    const long long size = std::min(document_size(running.id), document_size(pending.id));
    ASSERT_GT(size, 3'000'000);
    const std::int64_t later = now + 60'000;

    struct Scan {
        const char* what;
        std::function<std::size_t(const Namespace&)> found;
    };
    const std::vector<Scan> scans{
        {"timed-out jobs", [&](const Namespace& ns) { return ok(store->timed_out_jobs(later, ns)).size(); }},
        {"orphaned jobs", [&](const Namespace& ns) { return ok(store->orphaned_jobs({"me"}, ns)).size(); }},
        {"running jobs claimed before",
         [&](const Namespace& ns) { return ok(store->running_jobs_claimed_before("dead-worker", later, ns)).size(); }},
        {"running count of a task",
         [&](const Namespace& ns) { return static_cast<std::size_t>(ok(store->count_running_by_task("t", ns))); }},
        {"queue counts of a namespace",
         [&](const Namespace& ns) {
             const QueueStats st = ok(store->stats_by_queue("q", ns));
             return static_cast<std::size_t>(st.pending + st.running);
         }},
        {"pending expiry", [&](const Namespace&) { return static_cast<std::size_t>(ok(store->expire_pending_jobs(now))); }},
    };
    for (const auto& scan : scans) {
        SCOPED_TRACE(scan.what);
        for (int tick = 0; tick < 3; ++tick) {
            const long long before = server.output_bytes();
            EXPECT_EQ(scan.found("mine"), 0u);
            EXPECT_LT(server.output_bytes() - before, size / 4);
        }
    }
    auto timed_out = ok(store->timed_out_jobs(later, "other"));
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].job.payload, big_payload());
    EXPECT_EQ(timed_out[0].owner, "dead-worker");
    // The worker's scan for its own claims looks at a job its dispatch may still hold: it sends the
    // fields that name the attempt, never the payload.
    const long long before_own = server.output_bytes();
    auto own = ok(store->running_jobs_claimed_before("dead-worker", later, "other"));
    EXPECT_LT(server.output_bytes() - before_own, size / 4) << "the owner's scan of its own claims";
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].job.id, running.id);
    EXPECT_EQ(own[0].job.status, JobStatus::Running);
    EXPECT_TRUE(own[0].job.payload.empty());
    EXPECT_TRUE(own[0].epoch);
    auto orphaned = ok(store->orphaned_jobs({"me"}, "other"));
    ASSERT_EQ(orphaned.size(), 1u);
    EXPECT_EQ(orphaned[0].job.payload, big_payload());
    EXPECT_EQ(ok(store->count_running_by_task("t", "other")), 1);
    EXPECT_EQ(ok(store->stats_by_queue("q", "other")).running, 1);
    EXPECT_EQ(ok(store->expire_pending_jobs(now + 3'600'001)), 1u);
    auto expired = ok(store->get_job(pending.id, "other"));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, JobStatus::Cancelled);
    EXPECT_EQ(expired->payload, big_payload());
}

// The counts of a namespace read each job's namespace from the end of its document: archived jobs with
// results of megabytes, of that namespace and of another, cost each count less than a quarter of one
// such result, and are counted right; so are jobs whose namespace is too long for those reads.
TEST_F(PassedOver, NamespaceCountsLeaveResultsUnread) {
    const std::string long_ns(70'000, 'n');
    std::string archived_id;
    for (const std::string ns : {"mine", "other"}) {
        for (int i = 0; i < 2; ++i) {
            const Job j = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .namespace_ = ns}));
            ASSERT_TRUE(ok(store->dequeue("q", now_ms(), ns)));
            ASSERT_TRUE(store->complete_job(j.id, big_payload(), EndingFence{.attempt = 0}, std::nullopt));
            archived_id = j.id;
        }
    }
    for (const std::string& ns : {std::string("mine"), std::string("other"), long_ns}) {
        for (int i = 0; i < 3; ++i) (void)ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .namespace_ = ns}));
        ASSERT_TRUE(ok(store->dequeue("q", now_ms(), ns)));
    }
    auto c = ok(store->connect());
    const long long size = ok(c->command({"STRLEN", store->key({"archived", archived_id})})).integer;
    ASSERT_GT(size, 3'000'000);

    const QueueStats expected{2, 1, 2, 0, 0, 0};
    struct Count {
        const char* what;
        std::function<void()> check;
    };
    const std::vector<Count> counts{
        {"stats", [&] { EXPECT_EQ(ok(store->stats("mine")), expected); }},
        {"stats of a queue", [&] { EXPECT_EQ(ok(store->stats_by_queue("q", "mine")), expected); }},
        {"stats of every queue",
         [&] {
             auto all = ok(store->stats_all_queues("mine"));
             EXPECT_EQ(all.size(), 1u);
             EXPECT_EQ(all["q"], expected);
         }},
        {"running count of a task", [&] { EXPECT_EQ(ok(store->count_running_by_task("t", "mine")), 1); }},
    };
    for (const auto& count : counts) {
        SCOPED_TRACE(count.what);
        const long long before = server.output_bytes();
        count.check();
        EXPECT_LT(server.output_bytes() - before, size / 4);
    }
    EXPECT_EQ(ok(store->stats_by_queue("q", long_ns)), (QueueStats{2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(ok(store->count_running_by_task("t", long_ns)), 1);
    EXPECT_EQ(ok(store->stats(std::nullopt)), (QueueStats{6, 3, 4, 0, 0, 0}));
}

}  // namespace
}  // namespace kestro::redis
