// Each namespace's takes read a pending index of its own beside the queue's shared one: every path that
// adds to, moves or removes from the shared index keeps the namespace's in step; a store written
// before those indexes existed gets them when opened; and a take looks past none of another
// namespace's waiting jobs, in pending order.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_redis/private_server.hpp"
#include "tests/cpp/store_redis/store_fixture.hpp"

namespace kestro::redis {
namespace {

using test_support::ok;

NewJob job_in(const std::string& queue, const Namespace& ns, std::int32_t priority = 0) {
    return NewJob{.task_name = "t", .queue = queue, .priority = priority, .max_retries = 3, .namespace_ = ns};
}

class NamespacePending : public test_support::RedisStoreTest {
protected:
    Reply range(Connection& c, const std::string& key) {
        return ok(c.command({"ZRANGE", key, "0", "-1", "WITHSCORES"}));
    }
    // "{namespace index key} {id}" -> score: what the namespaces' indexes should hold, read from the
    // shared indexes and the jobs' documents, and what they hold.
    using Entries = std::map<std::string, std::string>;
    Entries expected_entries() {
        auto c = ok(store->connect());
        Entries out;
        const std::string head = prefix + "queue:";
        for (const auto& key : ok(scan_keys(*c, head + "*:pending"))) {
            const std::string queue = key.substr(head.size(), key.size() - head.size() - std::string(":pending").size());
            const Reply r = range(*c, key);
            for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
                const std::string& id = r.elements[i].str;
                const auto job = ok(store->get_job(id, std::nullopt));
                EXPECT_TRUE(job && job->status == JobStatus::Pending) << id << " in the shared index";
                if (job) out[store->namespace_pending_key(queue, job->namespace_) + " " + id] = r.elements[i + 1].str;
            }
        }
        return out;
    }
    Entries namespace_entries() {
        auto c = ok(store->connect());
        Entries out;
        for (const auto& key : ok(scan_keys(*c, prefix + "pending_ns:*"))) {
            if (key == prefix + "pending_ns_built") continue;
            const Reply r = range(*c, key);
            for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) out[key + " " + r.elements[i].str] = r.elements[i + 1].str;
        }
        return out;
    }
    bool in_namespace_index(const Job& job) {
        return raw({"ZSCORE", store->namespace_pending_key(job.queue, job.namespace_), job.id}).is_string();
    }
    Job taken(const std::string& queue, const Namespace& ns) {
        (void)ok(store->enqueue(job_in(queue, ns)));
        auto running = ok(store->dequeue(queue, now_ms(), ns));
        if (!running) throw std::runtime_error("nothing taken from " + queue);
        return *running;
    }
    // A job taken with its execution claim, and the fence of its attempt.
    std::pair<Job, EndingFence> claimed(const std::string& queue, const Namespace& ns) {
        (void)ok(store->enqueue(job_in(queue, ns)));
        auto batch = ok(store->dequeue_claim_batch({queue}, now_ms(), ns, 1, {}, "w"));
        if (batch.jobs.size() != 1 || !batch.epochs.at(0)) throw std::runtime_error("nothing claimed from " + queue);
        return {batch.jobs[0], EndingFence{.attempt = 0, .owner = "w", .epoch = batch.epochs[0]}};
    }
};

TEST_F(NamespacePending, EveryPathKeepsTheNamespaceIndexInStep) {
    const Namespace n = "n";
    // Each row acts on a queue of its own and returns the job to look for; `pending` says whether it
    // is to be waiting in its namespace's index afterwards.
    struct Row {
        const char* path;
        std::function<Job(const std::string& queue)> act;
        bool pending;
    };
    const std::vector<Row> rows{
        {"enqueue", [&](const std::string& q) { return ok(store->enqueue(job_in(q, n, 3))); }, true},
        {"enqueue of no namespace", [&](const std::string& q) { return ok(store->enqueue(job_in(q, std::nullopt))); },
         true},
        {"batch enqueue",
         [&](const std::string& q) { return ok(store->enqueue_batch({job_in(q, std::nullopt), job_in(q, n)})).at(1); },
         true},
        {"unique enqueue",
         [&](const std::string& q) {
             NewJob j = job_in(q, n);
             j.unique_key = "u" + q;
             return ok(store->enqueue_unique(std::move(j))).job;
         },
         true},
        {"unique enqueue with a debounce key",
         [&](const std::string& q) {
             NewJob j = job_in(q, n);
             j.unique_key = "u" + q;
             j.debounce_key = "d" + q;
             return ok(store->enqueue_unique(std::move(j))).job;
         },
         true},
        {"debounced enqueue, then slid",
         [&](const std::string& q) {
             NewJob j = job_in(q, n);
             j.debounce_key = "d" + q;
             const DebounceOptions o{.window_ms = 1000, .max_wait_ms = 60'000};
             const Job first = ok(store->enqueue_debounced(j, o));
             const Job slid = ok(store->enqueue_debounced(j, DebounceOptions{.window_ms = 30'000, .max_wait_ms = 60'000}));
             EXPECT_EQ(slid.id, first.id);
             EXPECT_GT(slid.scheduled_at, first.scheduled_at);
             return slid;
         },
         true},
        {"take", [&](const std::string& q) { return taken(q, n); }, false},
        {"take with claims", [&](const std::string& q) { return claimed(q, n).first; }, false},
        {"hand-back",
         [&](const std::string& q) {
             auto [job, fence] = claimed(q, n);
             EXPECT_TRUE(ok(store->hand_back_job(job.id, now_ms() + 60'000, fence, n)));
             return job;
         },
         true},
        {"reschedule",
         [&](const std::string& q) {
             const Job job = taken(q, n);
             ok(store->reschedule_job(job.id, now_ms() + 60'000, n));
             return job;
         },
         true},
        {"retry",
         [&](const std::string& q) {
             auto [job, fence] = claimed(q, n);
             ok(store->retry_job(job.id, now_ms() + 60'000, fence, n));
             return job;
         },
         true},
        {"durable sleep",
         [&](const std::string& q) {
             auto [job, fence] = claimed(q, n);
             (void)ok(store->commit_sleep_step(
                 StepCommitRequest{.job_id = job.id, .step_key = "nap", .seq = 0, .kind = StepKind::Sleep}, "w", 0,
                 fence.epoch, now_ms() + 60'000, StepLimits{}, n));
             return job;
         },
         true},
        {"requeue of a running job",
         [&](const std::string& q) {
             const Job job = taken(q, n);
             EXPECT_TRUE(ok(store->requeue_job(job.id, now_ms(), n)));
             return job;
         },
         true},
        {"cancel", [&](const std::string& q) {
             const Job job = ok(store->enqueue(job_in(q, n)));
             EXPECT_TRUE(ok(store->cancel_job(job.id, n)));
             return job;
         },
         false},
        {"prerequisite cancelled",
         [&](const std::string& q) {
             const Job first = ok(store->enqueue(job_in(q + "first", n)));
             NewJob j = job_in(q, n);
             j.depends_on = {first.id};
             const Job job = ok(store->enqueue(std::move(j)));
             EXPECT_TRUE(ok(store->cancel_job(first.id, n)));
             return job;
         },
         false},
        {"expiry sweep",
         [&](const std::string& q) {
             NewJob j = job_in(q, n);
             j.expires_at = 1;
             const Job job = ok(store->enqueue(std::move(j)));
             EXPECT_GE(ok(store->expire_pending_jobs(now_ms())), 1u);
             return job;
         },
         false},
        {"expired at take",
         [&](const std::string& q) {
             NewJob j = job_in(q, n);
             j.expires_at = 1;
             const Job job = ok(store->enqueue(std::move(j)));
             EXPECT_FALSE(ok(store->dequeue(q, now_ms(), n)));
             return job;
         },
         false},
        {"document gone, at take",
         [&](const std::string& q) {
             const Job job = ok(store->enqueue(job_in(q, n)));
             raw({"DEL", store->key({"job", job.id})});
             EXPECT_FALSE(ok(store->dequeue(q, now_ms(), n)));
             return job;
         },
         false},
        {"queue purged", [&](const std::string& q) {
             const Job job = ok(store->enqueue(job_in(q, n)));
             EXPECT_EQ(ok(store->purge_queue(q, n)), 1u);
             return job;
         },
         false},
        {"task revoked from a queue of no namespace",
         [&](const std::string& q) {
             NewJob j = job_in(q, n);
             j.task_name = "revoked" + q;
             const Job job = ok(store->enqueue(std::move(j)));
             EXPECT_EQ(ok(store->revoke_task("revoked" + q, std::nullopt)), 1u);
             return job;
         },
         false},
        {"shed to the dead letters while waiting",
         [&](const std::string& q) {
             const Job job = ok(store->enqueue(job_in(q, n)));
             ok(store->move_to_dead_letter(job, "shed", std::nullopt, true));
             return job;
         },
         false},
        {"dead letter retried",
         [&](const std::string& q) {
             auto [job, fence] = claimed(q, n);
             ok(store->move_to_dead_letter(job, "boom", std::nullopt, false, fence));
             std::string letter;
             for (const auto& d : ok(store->dead_letters(10, 0, n)))
                 if (d.original_job_id == job.id) letter = d.id;
             const std::string again = ok(store->retry_dead(letter, n));
             return ok(store->get_job(again, n)).value();
         },
         true},
        {"completed", [&](const std::string& q) {
             auto [job, fence] = claimed(q, n);
             ok(store->complete_job(job.id, std::nullopt, fence, n));
             return job;
         },
         false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        const Job job = rows[i].act("q" + std::to_string(i));
        EXPECT_EQ(in_namespace_index(job), rows[i].pending);
        EXPECT_EQ(namespace_entries(), expected_entries());
    }
}

// A store as an earlier build left it: jobs of two namespaces and of none, waiting on two queues (one
// named like a key), one running, one due later, only in the shared indexes. Opened, each namespace
// takes its own jobs in pending order and none of another's.
TEST_F(NamespacePending, AStoreWrittenWithoutTheIndexesIsIndexedWhenOpened) {
    const std::string q2 = "mail:pending";
    const Job a_low = ok(store->enqueue(job_in("q", "a", 1)));
    const Job b_high = ok(store->enqueue(job_in("q", "b", 9)));
    const Job a_high = ok(store->enqueue(job_in("q", "a", 5)));
    const Job a_high_later = ok(store->enqueue(job_in("q", "a", 5)));
    const Job plain = ok(store->enqueue(job_in("q", std::nullopt, 7)));
    const Job a_other_queue = ok(store->enqueue(job_in(q2, "a")));
    NewJob later = job_in("q", "a", 9);
    later.scheduled_at = now_ms() + 3'600'000;
    const Job a_later = ok(store->enqueue(std::move(later)));
    const Job running = taken("q2", "a");
    {
        auto c = ok(store->connect());
        for (const auto& key : ok(scan_keys(*c, prefix + "pending_ns*"))) (void)ok(c->command({"DEL", key}));
    }
    ASSERT_TRUE(namespace_entries().empty());

    store = ok(RedisStorage::open(*kestro::test::redis_url(), prefix));
    EXPECT_EQ(namespace_entries(), expected_entries());
    const auto take = [&](const std::string& queue, const Namespace& ns) -> std::string {
        auto job = ok(store->dequeue(queue, now_ms(), ns));
        return job ? job->id : "none";
    };
    EXPECT_EQ(take("q", "a"), a_high.id);
    EXPECT_EQ(take("q", "a"), a_high_later.id);
    EXPECT_EQ(take("q", "a"), a_low.id);
    EXPECT_EQ(take("q", "a"), "none") << a_later.id << " is not due";
    EXPECT_EQ(take(q2, "a"), a_other_queue.id);
    EXPECT_EQ(take("q", std::nullopt), plain.id);
    EXPECT_EQ(take("q", std::nullopt), "none");
    EXPECT_EQ(take("q", "b"), b_high.id);
    EXPECT_EQ(ok(store->get_job(running.id, std::nullopt))->status, JobStatus::Running);
    EXPECT_EQ(namespace_entries(), expected_entries());
}

// Another namespace's 2,000 waiting jobs, enqueued first, ahead of this namespace's in the same queue
// (and ahead of jobs of no namespace): a take reads no more documents than with nothing else waiting,
// and hands out its own jobs in pending order.
TEST(NamespacePendingWork, ATakeReadsNoneOfAnotherNamespacesBacklog) {
    test_support::PrivateRedis server;
    if (server.url().empty()) GTEST_SKIP() << "redis-server not available";
    auto store = ok(RedisStorage::open(server.url(), "w:"));
    std::vector<NewJob> backlog(2000, job_in("q", "other", 9));
    (void)ok(store->enqueue_batch(std::move(backlog)));
    for (const Namespace& mine : {Namespace("mine"), Namespace()}) {
        SCOPED_TRACE(mine.value_or("no namespace"));
        std::vector<std::string> order;
        for (const std::int32_t priority : {1, 5, 3, 5})
            order.push_back(ok(store->enqueue(job_in("q", mine, priority))).id);
        order = {order[1], order[3], order[2], order[0]};
        server.reset_counters();
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) got.push_back(ok(store->dequeue("q", now_ms(), mine)).value().id);
        for (const auto& job : ok(store->dequeue_claim_batch({"q"}, now_ms(), mine, 8, {}, "w")).jobs) got.push_back(job.id);
        EXPECT_EQ(got, order);
        auto calls = server.command_calls();
        EXPECT_LT(calls["getrange"] + calls["get"], 40) << "documents read by three takes of 4 jobs";
    }
    EXPECT_EQ(ok(store->dequeue("q", now_ms(), "other")).value().namespace_, "other");
}

// Jobs an earlier build wrote into the shared index alone (its enqueue, retry, hand-back, recovery), after
// this build indexed the store: the reap puts each into its namespace's index with its shared score, for
// namespaces it has seen and those it has not, in bounded calls; an entry whose document is gone leaves
// the shared index; and once every namespace is known, a reap reads none of the indexed backlog.
TEST(NamespacePendingWork, EntriesInTheSharedIndexAloneAreIndexedByTheReap) {
    test_support::PrivateRedis server;
    if (server.url().empty()) GTEST_SKIP() << "redis-server not available";
    auto store = ok(RedisStorage::open(server.url(), "w:"));
    (void)ok(store->enqueue_batch(std::vector<NewJob>(2000, job_in("q", "other", 9))));
    auto c = ok(store->connect());
    // What an earlier build leaves: the job in the shared index only.
    const auto written_alone = [&](const Namespace& ns, int count) {
        std::vector<Job> jobs = ok(store->enqueue_batch(std::vector<NewJob>(count, job_in("q", ns))));
        for (const auto& job : jobs)
            (void)ok(c->command({"ZREM", store->namespace_pending_key("q", job.namespace_), job.id}));
        return jobs;
    };
    const auto a = written_alone("a", 600);  // more than one call looks at
    (void)written_alone("b", 3);
    (void)written_alone(std::nullopt, 2);
    const Job gone = written_alone("b", 1).front();
    (void)ok(c->command({"DEL", store->key({"job", gone.id})}));

    EXPECT_EQ(ok(store->index_stray_pending({"q"})), 605u);
    EXPECT_FALSE(ok(c->command({"ZSCORE", store->key({"queue", "q", "pending"}), gone.id})).is_string());
    const auto take = [&](const Namespace& ns) { return ok(store->dequeue("q", now_ms(), ns)).value(); };
    EXPECT_EQ(take("a").id, a.front().id);
    EXPECT_EQ(take("b").namespace_, "b");
    EXPECT_EQ(take(std::nullopt).namespace_, std::nullopt);

    (void)written_alone("a", 1);
    server.reset_counters();
    EXPECT_EQ(ok(store->index_stray_pending({"q"})), 1u);
    auto calls = server.command_calls();
    EXPECT_LT(calls["getrange"] + calls["get"], 5) << "documents read beside 2,600 indexed jobs";
    EXPECT_EQ(ok(store->index_stray_pending({"q"})), 0u);
}

}  // namespace
}  // namespace kestro::redis
