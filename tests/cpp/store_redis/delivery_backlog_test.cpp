// Every path that moves a delivery job keeps its subscription's backlog sets in step: the enqueue
// variants, claims, the moves back to Pending, the endings and the removals of dead letters; jobs
// that are no deliveries touch no backlog key; and a backlog write that fails after a claim is only
// logged.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "tests/cpp/store_redis/store_fixture.hpp"

namespace kestro::redis {
namespace {

// Where a lookup found a job id. Nowhere means that none of the subscription's three backlog sets
// holds it, not that the job is gone: a cancelled job still has its document.
enum class Where { Pending, Running, Dead, Nowhere };

using test_support::ok;

// Writes go through the store, but the backlog is read back by raw commands on its keys, so a test
// sees what the server holds rather than what the store reports. Each subscription has a task and
// a queue of its own, which lets the helpers find their job by either name.
class DeliveryBacklog : public test_support::RedisStoreTest {
protected:
    // A delivery of subscription `sub`, to task and queue named after it.
    static NewJob delivery(const std::string& sub) {
        // The notes are what make this a delivery: for sub "s3" they read
        // {"topic":"t","subscription":"s3"}, and the job's backlog keys start with sub:t:s3: after
        // the prefix.
        return NewJob{.task_name = "h" + sub,
                      .queue = "q" + sub,
                      .timeout_ms = 60'000,
                      .notes = R"({"topic":"t","subscription":")" + sub + R"("})"};
    }
    // Enqueues and takes one delivery. It throws instead of asserting because a gtest ASSERT
    // cannot leave a function that returns a value; the id check catches a queue that still held
    // an older job.
    Job claimed(const std::string& sub) {
        const Job job = ok(store->enqueue(delivery(sub)));
        auto running = ok(store->dequeue("q" + sub, now_ms(), std::nullopt));
        if (!running || running->id != job.id) throw std::runtime_error("not claimed: " + job.id);
        return *running;
    }
    // A delivery moved to the dead letters: its dead letter's id and its own.
    struct Dead {
        // Deleting and retrying take the letter's id, while the backlog sets hold the job's own
        // id, so callers need both.
        std::string letter, job;
    };
    // A result_ttl_ms of 0 makes the letter due at once for purge_dead_with_ttl. The letter is
    // looked up by task name with a limit of one, which finds the right one only while the
    // subscription has a single dead letter.
    Dead dead(const std::string& sub, std::optional<std::int64_t> result_ttl_ms = {}) {
        NewJob j = delivery(sub);
        j.result_ttl_ms = result_ttl_ms;
        (void)ok(store->enqueue(std::move(j)));
        auto running = ok(store->dequeue("q" + sub, now_ms(), std::nullopt));
        ok(store->move_to_dead_letter(running.value(), "boom", std::nullopt, false));
        const auto letter = ok(store->dead_letters_by_task("h" + sub, 1, 0, std::nullopt)).at(0);
        return {letter.id, letter.original_job_id};
    }
    // Asks all three sets before answering, so that a move which added the id to one set without
    // removing it from another fails here, whatever state the caller expected.
    Where where(const std::string& sub, const std::string& id) {
        const std::string base = prefix + "sub:t:" + sub + ":";
        std::vector<Where> in;
        // Pending is a sorted set, hence ZSCORE, which answers a string for a member and nil
        // otherwise; the other two are plain sets.
        if (raw({"ZSCORE", base + "pending", id}).is_string()) in.push_back(Where::Pending);
        if (raw({"SISMEMBER", base + "running", id}).integer == 1) in.push_back(Where::Running);
        if (raw({"SISMEMBER", base + "dead", id}).integer == 1) in.push_back(Where::Dead);
        EXPECT_LE(in.size(), 1u) << id << " is in more than one backlog set of " << sub;
        return in.empty() ? Where::Nowhere : in.front();
    }

};

// Each row drives one path on a subscription of its own and returns the job id to look up. The
// rows share one store and run in order, so jobs and dead letters of earlier rows are still there
// unless a later row removes them.
TEST_F(DeliveryBacklog, EveryPathMovesTheJobBetweenTheSets) {
    using Act = std::function<std::string(const std::string& sub)>;  // returns the job id to look for
    struct Row {
        const char* path;
        Act act;
        Where expected;
    };
    const std::vector<Row> rows{
        {"batch enqueue", [&](const std::string& s) { return ok(store->enqueue_batch({delivery(s)})).at(0).id; },
         Where::Pending},
        {"unique enqueue",
         [&](const std::string& s) {
             NewJob j = delivery(s);
             j.unique_key = "u";
             return ok(store->enqueue_unique(std::move(j))).job.id;
         },
         Where::Pending},
        {"unique enqueue with a debounce key",
         [&](const std::string& s) {
             NewJob j = delivery(s);
             // Not "u", which the previous row's job, still pending, holds.
             j.unique_key = "u2";
             j.debounce_key = "d";
             const std::string id = ok(store->enqueue_unique(std::move(j))).job.id;
             // The debounce index has to be written as well as the backlog on this combined path.
             EXPECT_TRUE(raw({"ZSCORE", store->debounce_index_key(std::nullopt, "d"), id}).is_string());
             return id;
         },
         Where::Pending},
        {"debounced enqueue",
         [&](const std::string& s) {
             NewJob j = delivery(s);
             j.debounce_key = "d2";
             return ok(store->enqueue_debounced(std::move(j), DebounceOptions{.window_ms = 1000, .max_wait_ms = 5000})).id;
         },
         Where::Pending},
        {"claim", [&](const std::string& s) { return claimed(s).id; }, Where::Running},
        {"reschedule",
         [&](const std::string& s) {
             const Job job = claimed(s);
             // The new time is a minute ahead, yet the job counts as pending at once: the set
             // follows the job's state, not whether it is due.
             ok(store->reschedule_job(job.id, now_ms() + 60'000, std::nullopt));
             return job.id;
         },
         Where::Pending},
        {"durable sleep",
         [&](const std::string& s) {
             const Job job = claimed(s);
             // The sleep is committed under the execution claim, so the claim comes first and its
             // owner "w" and epoch are passed on.
             const auto epoch = ok(store->claim_execution(job.id, "w"));
             (void)ok(store->commit_sleep_step(
                 StepCommitRequest{.job_id = job.id, .step_key = "nap", .seq = 0, .kind = StepKind::Sleep}, "w", 0, epoch,
                 now_ms() + 60'000, StepLimits{}, std::nullopt));
             return job.id;
         },
         Where::Pending},
        {"cancelled on request",
         [&](const std::string& s) {
             const Job job = claimed(s);
             ok(store->mark_cancelled(job.id, EndingFence{.attempt = 0}, std::nullopt));
             return job.id;
         },
         Where::Nowhere},
        {"expired at dequeue",
         [&](const std::string& s) {
             NewJob j = delivery(s);
             // One millisecond after the epoch, so long past: the take finds only this job, ends
             // it and hands out nothing.
             j.expires_at = 1;
             const std::string id = ok(store->enqueue(std::move(j))).id;
             EXPECT_FALSE(ok(store->dequeue("q" + s, now_ms(), std::nullopt)));
             return id;
         },
         Where::Nowhere},
        {"prerequisite cancelled",
         [&](const std::string& s) {
             // The prerequisite is no delivery itself. Cancelling it ends the dependent job, which
             // was never taken, and it is the dependent's id that is looked up.
             const Job first = ok(store->enqueue(NewJob{.task_name = "x", .queue = "elsewhere"}));
             NewJob j = delivery(s);
             j.depends_on = {first.id};
             const std::string id = ok(store->enqueue(std::move(j))).id;
             EXPECT_TRUE(ok(store->cancel_job(first.id, std::nullopt)));
             return id;
         },
         Where::Nowhere},
        {"dead", [&](const std::string& s) { return dead(s).job; }, Where::Dead},
        {"dead letter deleted",
         [&](const std::string& s) {
             const Dead d = dead(s);
             EXPECT_TRUE(ok(store->delete_dead(d.letter, std::nullopt)));
             return d.job;
         },
         Where::Nowhere},
        {"dead letters purged",
         [&](const std::string& s) {
             const Dead d = dead(s);
             // At least one, since this purge covers all tasks and can also take the letter the
             // "dead" row left behind.
             EXPECT_GE(ok(store->purge_dead(now_ms(), std::nullopt)), 1u);
             return d.job;
         },
         Where::Nowhere},
        {"dead letters of the task purged",
         [&](const std::string& s) {
             const Dead d = dead(s);
             // Exactly one, as no other row uses this task name.
             EXPECT_EQ(ok(store->purge_dead_by_task("h" + s, std::nullopt)), 1u);
             return d.job;
         },
         Where::Nowhere},
        {"dead letter aged out",
         [&](const std::string& s) {
             const Dead d = dead(s, 0);
             EXPECT_GE(ok(store->purge_dead_with_ttl(std::nullopt)), 1u);
             return d.job;
         },
         Where::Nowhere},
        {"dead letter retried",
         [&](const std::string& s) {
             const Dead d = dead(s);
             const std::string again = ok(store->retry_dead(d.letter, std::nullopt));
             // The retry enqueues a job with a new id, checked here because a row returns just one
             // id; the old id must have left the dead set.
             EXPECT_EQ(where(s, again), Where::Pending) << "the new job is the subscription's delivery too";
             return d.job;
         },
         Where::Nowhere},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        // Row 4, for example, works with subscription "s4", task "hs4" and queue "qs4".
        const std::string sub = "s" + std::to_string(i);
        const std::string id = rows[i].act(sub);
        EXPECT_EQ(where(sub, id), rows[i].expected);
    }
}

TEST_F(DeliveryBacklog, JobsThatAreNoDeliveriesTouchNoBacklogKey) {
    // In turn: no subscription, a subscription that is a number, text that is no JSON, and JSON
    // that is no object. Each job is enqueued, taken and moved to the dead letters, so each of the
    // three sets had its chance to be written.
    for (const char* notes : {R"({"topic":"t"})", R"({"topic":"t","subscription":7})", "not json", R"(["t","s"])"}) {
        NewJob j{.task_name = "h", .queue = "q", .notes = std::string(notes)};
        (void)ok(store->enqueue(std::move(j)));
        auto running = ok(store->dequeue("q", now_ms(), std::nullopt));
        ok(store->move_to_dead_letter(running.value(), "boom", std::nullopt, false));
    }
    (void)ok(store->enqueue(NewJob{.task_name = "h", .queue = "q"}));
    auto c = ok(store->connect());
    // A scan of the whole family also catches a key built from a malformed name, which looking up
    // expected keys would miss.
    EXPECT_TRUE(ok(scan_keys(*c, prefix + "sub:*")).empty());
}

TEST_F(DeliveryBacklog, AFailedBacklogWriteAfterAClaimIsOnlyLogged) {
    const Job job = ok(store->enqueue(delivery("s")));
    // A string under the running set's key makes the server refuse set commands on it with a type
    // error. It is planted after the enqueue, so only the claim's backlog write meets it.
    raw({"SET", prefix + "sub:t:s:running", "not a set"});
    std::mutex mutex;
    std::vector<std::string> warnings;
    auto previous = log::set_sink([&](const log::Record& r) {
        std::lock_guard lock(mutex);
        if (r.level == log::Level::Warn) warnings.emplace_back(r.message);
    });
    auto running = store->dequeue("qs", now_ms(), std::nullopt);
    // The sink refers to this test's locals, so the old one is put back before any ASSERT can
    // return early. For the same reason the take's result is kept and checked afterwards.
    log::set_sink(previous);
    ASSERT_TRUE(running) << running.error().message();
    // Two layers: the call succeeded, and it handed out a job.
    ASSERT_TRUE(*running && (*running)->id == job.id) << "the claim stands";
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("pub/sub backlog reindex failed (metrics only): ")) << warnings[0];
}

TEST_F(DeliveryBacklog, ReportAgeIsNeverNegative) {
    ASSERT_TRUE(store->register_subscription(
        NewSubscription{.topic = "t", .subscription_name = "s", .task_name = "h", .queue = "q", .mode = TopicMode::Fanout}));
    // The score is a time in milliseconds an hour ahead, as clocks that disagree could leave it. A
    // plain subtraction would give about -3,600,000; the report says 0.
    raw({"ZADD", prefix + "sub:t:s:pending", std::to_string(now_ms() + 3'600'000), "from-the-future"});
    auto rows = ok(store->topic_backlog_stats());
    ASSERT_EQ(rows.size(), 1u);
    // The member names no job, so the count comes from the set itself.
    EXPECT_EQ(rows[0].pending, 1);
    // Zero, not an empty optional: something is pending, and its age is known.
    EXPECT_EQ(rows[0].oldest_pending_age_ms, std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace kestro::redis
