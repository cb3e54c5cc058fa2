// What only the Redis store does: the fence inside its ending writes, writes refused when the job
// changed since it was read, names that would collide with the store's own keys, and the error purge
// that keeps records appended while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "tests/cpp/store_redis/store_fixture.hpp"

namespace kestro::redis {
namespace {

using test_support::ok;

class RedisStore : public test_support::RedisStoreTest {
protected:
    Job running_job() {
        auto job = store->enqueue(NewJob{.task_name = "t", .queue = "q", .max_retries = 3});
        EXPECT_TRUE(job);
        auto taken = store->dequeue("q", now_ms(), std::nullopt);
        EXPECT_TRUE(taken && *taken);
        return **taken;
    }
};

TEST_F(RedisStore, EndingWritesCarryTheFence) {
    const Job job = running_job();
    const auto epoch = store->claim_execution(job.id, "w1");
    ASSERT_TRUE(epoch && *epoch);
    const EndingFence stale{.attempt = 0, .owner = "w1", .epoch = **epoch + 1};
    const EndingFence other{.attempt = 0, .owner = "w2"};
    const EndingFence late{.attempt = 1, .owner = "w1", .epoch = *epoch};
    for (const auto* f : {&stale, &other, &late}) {
        auto r = store->complete_job(job.id, std::nullopt, *f, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<QueueError::ExecutionClaimLost>()) << r.error().message();
        auto retried = store->retry_job(job.id, now_ms(), *f, std::nullopt);
        ASSERT_FALSE(retried);
        EXPECT_TRUE(retried.error().is<QueueError::ExecutionClaimLost>());
    }
    auto still = store->get_job(job.id, std::nullopt);
    EXPECT_EQ((*still)->status, JobStatus::Running) << "no stale outcome touched the running attempt";
    ASSERT_TRUE(store->complete_job(job.id, std::nullopt, EndingFence{.attempt = 0, .owner = "w1", .epoch = *epoch}, std::nullopt));
}

TEST_F(RedisStore, ClaimRefusesADocumentChangedSinceItWasRead) {
    auto job = store->enqueue(NewJob{.task_name = "t", .queue = "q"});
    ASSERT_TRUE(job);
    auto c = store->connect();
    auto text = (*c)->command({"GET", store->key({"job", job->id})});
    Job changed = *job;
    changed.payload = {42};
    Job running = *job;
    running.status = JobStatus::Running;
    const std::string pending_set = store->key({"jobs", "status", "0"});
    const std::string running_set = store->key({"jobs", "status", "1"});
    auto claim = [&](const std::string& read_text) {
        return (*c)->run(script("claim_pending_jobs"),
                         {pending_set, running_set, store->key({"queue", "q", "pending"}),
                          store->key({"exec_claims", "by_time"}), store->namespace_pending_key("q", std::nullopt),
                          store->key({"job", job->id})},
                         {"1", "1000", job->id, read_text, *running.to_json(), "0", ""});
    };
    ASSERT_TRUE((*c)->command({"SET", store->key({"job", job->id}), *changed.to_json()}));
    auto refused = claim(text->str);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->is_array());
    EXPECT_EQ(refused->elements.at(0).integer, 3) << "a debounce slide or any other change is never overwritten";
    EXPECT_EQ(raw({"SISMEMBER", pending_set, job->id}).integer, 1) << "a refused claim leaves the job Pending";
    EXPECT_EQ(raw({"SISMEMBER", running_set, job->id}).integer, 0);
    auto taken = claim(*changed.to_json());
    ASSERT_TRUE(taken && taken->is_array());
    EXPECT_EQ(taken->elements.at(0).integer, 1);
    EXPECT_EQ(raw({"SISMEMBER", running_set, job->id}).integer, 1);
}

// The head of a queue is claimed by a script that works on the stored text of each document; a job
// whose text it cannot judge goes to the worker's own checks. Whichever claims it, a job is claimed
// in pending order and stored exactly as the worker would write it Running, with its claim.
TEST_F(RedisStore, HeadClaimWritesWhatTheWorkerWouldAndLeavesOddDocumentsToIt) {
    const std::int64_t now = now_ms();
    const Namespace ns = "tenant \"a\"";
    struct Case {
        const char* what;
        NewJob job;
        bool claimed;
        bool sorted_keys = false;  // rewritten by another program, its keys in another order
    };
    const std::string prerequisite =
        ok(store->enqueue(NewJob{.task_name = "t", .queue = "elsewhere", .namespace_ = ns})).id;
    std::int64_t at = now - 1000;
    auto job = [&](NewJob j) {
        j.task_name = j.task_name.empty() ? "t" : j.task_name;
        j.queue = "q";
        j.scheduled_at = at++;
        j.namespace_ = ns;
        return j;
    };
    std::vector<Case> cases{
        {"plain", job({.payload = {1, 2, 3}}), true},
        {"large payload before any hand-over", job({.payload = Bytes(300'000, 200)}), true},
        {"high priority, scheduled later", job({.priority = 5}), true},
        {"expiring later", job({.expires_at = now + 60'000}), true},
        {"metadata that looks like the last fields",
         job({.metadata = R"({"cancel_requested":false,"expires_at":null,"result_ttl_ms":null,"status":"Pending"})"}),
         true},
        {"task name with escapes", job({.task_name = "t\"\\n"}), true},
        {"expired", job({.expires_at = now - 1}), false},
        {"keys in another order", job({}), true, true},
        {"another namespace", job({}), false},
        {"payload of any size", job({.payload = Bytes(70'000, 7)}), true},
        {"waiting on a prerequisite", job({.depends_on = {prerequisite}}), false},
        {"plain after the others", job({}), true},
    };
    cases[8].job.namespace_ = "other";
    std::vector<std::string> expected;
    std::string expired;
    for (auto& c : cases) {
        const std::string id = ok(store->enqueue(NewJob(c.job))).id;
        if (std::string_view(c.what) == "expired") expired = id;
        if (c.sorted_keys) {
            auto text = raw({"GET", store->key({"job", id})});
            raw({"SET", store->key({"job", id}), nlohmann::json::parse(text.str).dump()});
        }
        if (c.claimed) expected.insert(c.job.priority > 0 ? expected.begin() : expected.end(), id);
    }
    auto taken = ok(store->dequeue_claim_batch({"q"}, now, ns, 20, {}, "w1"));
    std::vector<std::string> ids;
    for (const auto& j : taken.jobs) ids.push_back(j.id);
    EXPECT_EQ(ids, expected) << "claimed in pending order, the odd ones included";
    ASSERT_EQ(taken.epochs.size(), taken.jobs.size());
    for (std::size_t i = 0; i < taken.jobs.size(); ++i) {
        const Job& j = taken.jobs[i];
        SCOPED_TRACE(j.task_name + " " + j.id);
        EXPECT_EQ(j.status, JobStatus::Running);
        EXPECT_EQ(j.started_at, now);
        EXPECT_EQ(raw({"GET", store->key({"job", j.id})}).str, *j.to_json()) << "stored as the worker writes it";
        ASSERT_TRUE(taken.epochs[i]);
        EXPECT_TRUE(raw({"GET", store->key({"exec_claim", j.id})}).str.ends_with("." + std::to_string(*taken.epochs[i])));
        EXPECT_EQ(raw({"ZSCORE", store->key({"queue", "q", "pending"}), j.id}).type, Reply::Type::Nil);
        EXPECT_EQ(raw({"SISMEMBER", store->key({"jobs", "status", "1"}), j.id}).integer, 1);
    }
    auto ended = ok(store->get_job(expired, ns));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, JobStatus::Cancelled);
    EXPECT_EQ(ended->error, "expired before execution");
}

// A poll goes on past the jobs it passes over, and a job it hands back to the worker's own checks
// keeps its place: two expired jobs of the caller's namespace fill the first hand-over (a poll for one
// job hands back two), among jobs of another namespace; the worker ends them, and the next script
// call starts behind them, past the jobs passed over, at the job it claims.
TEST_F(RedisStore, ClaimGoesOnPastPassedOverJobsAndHandedBackOnes) {
    const std::int64_t now = now_ms();
    std::int64_t at = now - 1000;
    auto add = [&](NewJob j) {
        j.task_name = "t";
        j.queue = "q";
        j.scheduled_at = at++;
        return ok(store->enqueue(std::move(j))).id;
    };
    add({.namespace_ = "other"});
    const std::string first_expired = add({.expires_at = now - 1, .namespace_ = "mine"});
    add({.namespace_ = "other"});
    const std::string second_expired = add({.expires_at = now - 1, .namespace_ = "mine"});
    add({.namespace_ = "other"});
    const std::string plain = add({.namespace_ = "mine"});
    auto taken = ok(store->dequeue("q", now, "mine"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, plain);
    for (const auto& id : {first_expired, second_expired}) {
        auto ended = ok(store->get_job(id, "mine"));
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, JobStatus::Cancelled);
        EXPECT_EQ(ended->error, "expired before execution");
    }
    EXPECT_FALSE(ok(store->dequeue("q", now, "mine")));
    EXPECT_EQ(ok(store->stats_by_queue("q", "other")).pending, 3);
}

// A prerequisite whose document does not read fails the poll that meets a job waiting on it, as a
// candidate's own unreadable document does.
TEST_F(RedisStore, UnreadablePrerequisiteFailsThePollWithJson) {
    const std::string dep = ok(store->enqueue(NewJob{.task_name = "t", .queue = "elsewhere"})).id;
    (void)ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .depends_on = {dep}}));
    raw({"SET", store->key({"job", dep}), "{not json"});
    auto r = store->dequeue("q", now_ms(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<QueueError::Json>()) << r.error().message();
}

// A batch completion's writes go out together (one transaction, or for jobs holding a unique key one
// batched script call), but a write that fails fails its own entry only: the others complete.
TEST_F(RedisStore, ACompletionWhoseWriteFailsLeavesTheOthersCompleted) {
    for (const bool unique : {false, true}) {
        SCOPED_TRACE(unique ? "jobs holding unique keys" : "plain jobs");
        std::vector<std::string> ids;
        for (const std::string queue : {"qa", "qb"}) {
            NewJob job{.task_name = "t", .queue = queue};
            if (unique) job.unique_key = "u-" + queue;
            ids.push_back(unique ? ok(store->enqueue_unique(std::move(job))).job.id : ok(store->enqueue(std::move(job))).id);
        }
        auto taken = ok(store->dequeue_claim_batch({"qa", "qb"}, now_ms(), std::nullopt, 2, {}, "w1"));
        ASSERT_EQ(taken.jobs.size(), 2u);
        // The archive index of queue qa is not a set: the archive move of the job of qa fails there.
        raw({"SET", store->key({"archived", "by_queue", "qa"}), "not a set"});
        std::vector<BatchCompletion> batch;
        for (std::size_t i = 0; i < 2; ++i)
            batch.push_back({taken.jobs[i].id, "t", std::nullopt, 1, EndingFence{0, "w1", taken.epochs[i]}});
        auto done = store->complete_batch(batch, std::nullopt);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().is<QueueError::Redis>()) << done.error().message();
        auto b = ok(store->get_job(ids[1], std::nullopt));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->status, JobStatus::Complete);
        if (unique) {
            EXPECT_EQ(raw({"EXISTS", store->unique_key(std::nullopt, "u-qb")}).integer, 0);
        }
        raw({"DEL", store->key({"archived", "by_queue", "qa"})});
    }
}

// Jobs a batch claim moved to Running before a later queue failed are handed back with their claims,
// not stranded behind the error.
TEST_F(RedisStore, ABatchClaimThatFailsPartWayHandsBackWhatItClaimed) {
    const std::string id = ok(store->enqueue(NewJob{.task_name = "t", .queue = "qa"})).id;
    raw({"SET", store->namespace_pending_key("qb", std::nullopt), "not a sorted set"});
    auto taken = store->dequeue_claim_batch({"qa", "qb"}, now_ms(), std::nullopt, 4, {}, "w1");
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_EQ(taken->jobs.size(), 1u);
    EXPECT_EQ(taken->jobs[0].id, id);
    ASSERT_EQ(taken->epochs.size(), 1u);
    EXPECT_TRUE(taken->epochs[0]);
    EXPECT_FALSE(store->dequeue_claim_batch({"qb"}, now_ms(), std::nullopt, 4, {}, "w1"))
        << "with nothing claimed, the failure is the answer";
}

// The expiry sweep reads a job's document again only while the job may expire: jobs it saw before
// still expire once due, whether they were seen without an expiry neighbour or enqueued between sweeps.
TEST_F(RedisStore, ExpirySweepsExpireJobsSeenByEarlierSweeps) {
    const std::int64_t now = now_ms();
    const std::string plain = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q"})).id;
    const std::string later = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .expires_at = now + 60'000})).id;
    EXPECT_EQ(ok(store->expire_pending_jobs(now)), 0u);
    const std::string fresh = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .expires_at = now + 1'000})).id;
    // Its metadata names an expiry of null: the job's own expiry still counts.
    const std::string named = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .expires_at = now + 1'000,
                                                       .metadata = R"({"expires_at":null})"})).id;
    EXPECT_EQ(ok(store->expire_pending_jobs(now)), 0u);
    EXPECT_EQ(ok(store->expire_pending_jobs(now + 120'000)), 3u);
    for (const auto& id : {later, fresh, named}) {
        auto job = ok(store->get_job(id, std::nullopt));
        ASSERT_TRUE(job) << id;
        EXPECT_EQ(job->status, JobStatus::Cancelled);
        EXPECT_EQ(job->error, "expired");
    }
    EXPECT_EQ(ok(store->get_job(plain, std::nullopt))->status, JobStatus::Pending);
}

// A claim the purge cannot find (no entry in the claim-time index) would outlive its job for ever:
// a failing index write must leave no claim, and a taken claim always has its entry.
TEST_F(RedisStore, ClaimsAreWrittenWithTheirIndexEntryOrNotAtAll) {
    const std::string by_time = store->key({"exec_claims", "by_time"});
    raw({"SET", by_time, "not a sorted set"});
    EXPECT_FALSE(store->claim_execution("a", "w1"));
    EXPECT_FALSE(store->claim_execution_batch({"b", "c"}, "w1"));
    for (const char* id : {"a", "b", "c"})
        EXPECT_EQ(raw({"EXISTS", store->key({"exec_claim", id})}).integer, 0) << id;

    raw({"DEL", by_time});
    auto taken = store->claim_execution_batch({"a", "b"}, "w1");
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE((*taken)[0] && (*taken)[1]);
    auto again = store->claim_execution_batch({"b", "c"}, "w2");
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)[0]) << "b is claimed already";
    EXPECT_TRUE((*again)[1]);
    EXPECT_FALSE(*store->claim_execution("a", "w2"));
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(raw({"ZSCORE", by_time, id}).is_string()) << id;
    EXPECT_EQ(claim_owner(raw({"GET", store->key({"exec_claim", "b"})}).str), "w1");
}

// The replays of a job, newest first; two of one millisecond in the order they were recorded (the
// ids here run against that order, so no tie-break by id can pass for it).
TEST_F(RedisStore, ReplaysOfOneMillisecondKeepTheirRecordedOrder) {
    const std::vector<ReplayHistoryEntry> recorded{{"r3", "j", "first", 500}, {"r2", "j", "second", 500},
                                                   {"r1", "j", "later", 600}};
    for (const auto& e : recorded) {
        raw({"SET", store->key({"replay", e.id}), *e.to_json()});
        raw({"RPUSH", store->key({"replay", "by_original", "j"}), e.id});
    }
    auto history = store->get_replay_history("j");
    ASSERT_TRUE(history) << history.error().message();
    std::vector<std::string> order;
    for (const auto& e : *history) order.push_back(e.replay_job_id);
    EXPECT_EQ(order, (std::vector<std::string>{"later", "first", "second"}));
}

// Without filters the query reads the `limit` newest lines once: a line whose document is gone leaves
// its place empty rather than pulling in an older line. With a filter it pages on to the limit.
TEST_F(RedisStore, UnfilteredLogQueryReadsTheNewestLinesOnce) {
    for (const char* message : {"oldest", "middle", "newest"}) {
        ASSERT_TRUE(store->write_task_log("j", "t", "info", message, std::nullopt, std::nullopt));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto newest = store->query_task_logs(std::nullopt, std::nullopt, 0, 1, std::nullopt);
    ASSERT_TRUE(newest && newest->size() == 1);
    raw({"DEL", store->key({"log", (*newest)[0].id})});
    auto messages = [&](std::optional<std::string> level, std::int64_t limit) {
        auto lines = store->query_task_logs(std::nullopt, level, 0, limit, std::nullopt);
        EXPECT_TRUE(lines) << lines.error().message();
        std::vector<std::string> out;
        for (const auto& l : lines.value_or(std::vector<LogEntry>{})) out.push_back(l.message);
        return out;
    };
    EXPECT_EQ(messages(std::nullopt, 2), std::vector<std::string>{"middle"});
    EXPECT_EQ(messages(std::nullopt, -1), (std::vector<std::string>{"middle", "oldest"}));
    EXPECT_EQ(messages("info", 2), (std::vector<std::string>{"middle", "oldest"}));
}

TEST(RedisReplyText, RendersEveryShape) {
    Reply array{.type = Reply::Type::Array};
    array.elements = {Reply{.type = Reply::Type::Integer, .integer = 3}, Reply{.type = Reply::Type::String, .str = "x"},
                      Reply{}, Reply{.type = Reply::Type::Array}};
    EXPECT_EQ(reply_text(array), "[3, x, nil, []]");
    EXPECT_EQ(reply_text(Reply{.type = Reply::Type::Status, .str = "OK"}), "OK");
}

TEST_F(RedisStore, CollidingOrBrokenBreakersAreRefused) {
    CircuitBreakerState all{.task_name = "all", .threshold = 1, .window_ms = 1, .cooldown_ms = 1};
    EXPECT_TRUE(store->save_circuit_breaker(all).error().is<QueueError::Config>());
    CircuitBreakerState nan{.task_name = "t", .threshold = 1, .window_ms = 1, .cooldown_ms = 1};
    nan.half_open_success_rate = std::nan("");
    EXPECT_TRUE(store->save_circuit_breaker(nan).error().is<QueueError::Config>());
    EXPECT_FALSE(*store->get_circuit_breaker("t")) << "nothing was written";
    nan.half_open_success_rate = 0.5;
    ASSERT_TRUE(store->save_circuit_breaker(nan));
    auto listed = store->list_circuit_breakers();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], nan);
}

TEST_F(RedisStore, ErrorPurgeDropsOldAndUnreadableRecordsOnly) {
    const std::string list = store->key({"job_errors", "j"});
    JobError old{"e1", "j", 0, "old", 1000};
    JobError recent{"e2", "j", 1, "recent", 5000};
    ASSERT_TRUE(store->record_job_error("j", 2, "new", std::nullopt));
    raw({"LPUSH", list, *recent.to_json()});
    raw({"LPUSH", list, "not json"});
    raw({"LPUSH", list, *old.to_json()});
    raw({"ZADD", store->key({"errors", "by_time"}), "1000", "j"});  // filed at its oldest record
    EXPECT_EQ(*count_job_errors_before(*store, 2000), 1);
    EXPECT_EQ(*store->purge_job_errors(2000), 1u);
    auto left = store->get_job_errors("j", std::nullopt);
    ASSERT_TRUE(left) << left.error().message();
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].error, "recent");
    EXPECT_EQ((*left)[1].error, "new");
}

TEST_F(RedisStore, PendingScoreBandsAndKeys) {
    EXPECT_EQ(pending_score(5, 1000), 1000 + 995 * 10'000'000'000'000LL);
    EXPECT_EQ(pending_score(1200, 7), pending_score(999, 7));
    EXPECT_EQ(pending_score(-3, 7), pending_score(0, 7));
    EXPECT_EQ(store->unique_key(std::string("a:b"), "k"), prefix + "jobs:unique:3:a:b:k");
    EXPECT_EQ(store->unique_key(std::nullopt, "k"), prefix + "jobs:unique:-:k");
    EXPECT_EQ(store->unique_key(std::string(), "k"), prefix + "jobs:unique:0::k");
    EXPECT_EQ(store->key({"job", ""}), prefix + "job:");
}

// A value of megabytes is read in pieces: one rewritten between them all along still comes back as
// one of its versions, never a mix, and a missing or small value reads as GET reads it.
TEST_F(RedisStore, TextReadInPiecesIsOneVersion) {
    const std::string key = store->key({"job", "big"});
    const std::string a(3 * 1024 * 1024 + 5, 'a');
    const std::string b(a.size(), 'b');
    raw({"SET", key, a});
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        auto c = store->connect();
        ASSERT_TRUE(c);
        for (int i = 0; !stop; ++i) {
            ASSERT_TRUE((*c)->command({"SET", key, i % 2 == 0 ? b : a}));
            ++writes;
        }
    });
    auto c = store->connect();
    ASSERT_TRUE(c);
    int reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((reads < 30 || writes < 30) && std::chrono::steady_clock::now() < deadline) {
        auto text = (*c)->get_text(key);
        ASSERT_TRUE(text) << text.error().message();
        ASSERT_TRUE(*text);
        ASSERT_TRUE(**text == a || **text == b) << "a read mixed two versions";
        ++reads;
    }
    stop = true;
    writer.join();
    EXPECT_GE(writes, 30);
    EXPECT_FALSE(test_support::ok((*c)->get_text(store->key({"job", "missing"}))));
    raw({"SET", key, ""});
    EXPECT_EQ(test_support::ok((*c)->get_text(key)), std::optional<std::string>(""));
    raw({"SET", key, "x"});
    EXPECT_EQ(test_support::ok((*c)->get_text(key)), std::optional<std::string>("x"));
}

// The claim guard reads the status, attempt and namespace of a document whatever its payload holds:
// an array of megabytes (emptied before the decode), and forms another writer may use (decoded whole).
TEST_F(RedisStore, ClaimGuardReadsTheFieldsWhateverThePayload) {
    const Job job = running_job();
    const std::string key = store->key({"job", job.id});
    const std::string doc = raw({"GET", key}).str;
    const std::string empty = R"("payload":[])";
    ASSERT_NE(doc.find(empty), std::string::npos);
    std::string megabytes = "[7";
    while (megabytes.size() < 3 * 1024 * 1024) megabytes += ",255,0,19";
    megabytes += "]";
    const std::string with_string = R"(["]",)" + megabytes.substr(1);
    const std::string with_array = "[[1]," + megabytes.substr(1);
    for (const std::string& payload : std::initializer_list<std::string>{"[]", "[1,2,3]", "[1, 2]", "[ ]", megabytes,
                                                                          with_string, with_array}) {
        std::string text = doc;
        text.replace(text.find(empty), empty.size(), R"("payload":)" + payload);
        raw({"SET", key, text});
        EXPECT_FALSE(test_support::ok(store->check_fence(job.id, "w", 0, std::nullopt, std::nullopt)))
            << payload.substr(0, 20);
        const std::string running = R"("status":"Running")";
        text.replace(text.find(running), running.size(), R"("status":"Pending")");
        raw({"SET", key, text});
        EXPECT_TRUE(test_support::ok(store->check_fence(job.id, "w", 0, std::nullopt, std::nullopt)))
            << payload.substr(0, 20);
    }
}

TEST_F(RedisStore, UnreadableDocumentFailsReadsWithJson) {
    raw({"SET", store->key({"job", "bad"}), "{not json"});
    auto r = store->get_job("bad", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<QueueError::Json>());
}

}  // namespace
}  // namespace kestro::redis
