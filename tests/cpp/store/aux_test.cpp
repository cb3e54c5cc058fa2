// Dead letters, topics, leases, periodic tasks, logs, metrics and replays on every store.
#include <atomic>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

// The helpers build the starting states the tests share: a dead-lettered job, a subscription and a
// published log. ok() unwraps store results, and tests that expect a failure call the store
// directly instead.
class AuxSuite : public StoreSuite {
protected:
    // A job dequeued and moved to the dead letters.
    Job dead(const std::string& queue = "q", std::optional<std::string> metadata = {}) {
        NewJob j;
        j.task_name = "t";
        j.queue = queue;
        j.payload = {7};
        j.max_retries = 0;
        j.timeout_ms = 60'000;
        j.metadata = std::move(metadata);
        const Job made = ok(store->enqueue(std::move(j)));
        // The dequeue must return the job just made, so the queue may hold no other due job when
        // this helper is called.
        auto running = ok(store->dequeue({queue}, now_ms(), std::nullopt, {}));
        EXPECT_TRUE(running && running->id == made.id);
        ok(store->move_to_dead_letter(*running, "boom", std::nullopt, false));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct failed_at
        return made;
    }

    void subscribe(const std::string& topic, const std::string& name, TopicMode mode = TopicMode::Log) {
        NewSubscription s;
        s.topic = topic;
        s.subscription_name = name;
        s.task_name = "handler";
        s.queue = "q";
        s.created_at = now_ms();
        s.mode = mode;
        ok(store->register_subscription(s));
    }

    // Ids are returned in publishing order, so ids[0] is the oldest message. The payload is a
    // single byte holding the message's index.
    std::vector<std::string> publish(const std::string& topic, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(ok(store->publish_to_log_topic(topic, {static_cast<std::uint8_t>(i)}, std::nullopt,
                                                         std::nullopt, std::nullopt)).id);
        return ids;
    }
};
KESTRO_ON_EVERY_STORE(AuxSuite);

// The order is kept, so comparisons made through this helper check delivery order as well as
// content.
std::vector<std::string> ids_of(const std::vector<TopicMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
}

TEST_P(AuxSuite, DeadLettersListRetryDeleteAndPurge) {
    const Job a = dead("q", R"({"k":"v"})");
    const Job b = dead();
    const Job c = dead("other");
    // The letters were made as a, b, c and are listed newest first, so the list is c, b, a.
    auto listed = ok(store->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.front().original_job_id, c.id) << "newest first";
    // The listing leaves the payload out although the job had one. The retry further down gets the
    // byte 7 back, so it is still stored.
    EXPECT_TRUE(listed.front().payload.empty());
    // A limit of 1 and an offset of 1 skip c and return b.
    EXPECT_EQ(ok(store->dead_letters(1, 1, std::nullopt)).front().original_job_id, b.id);
    EXPECT_TRUE(ok(store->dead_letters(10, 0, std::string("acme"))).empty());
    EXPECT_EQ(ok(store->dead_letters_by_task("t", 10, 0, std::nullopt)).size(), 3u);
    // Task names are matched with regard to case: "T" finds nothing where "t" finds three.
    EXPECT_TRUE(ok(store->dead_letters_by_task("T", 10, 0, std::nullopt)).empty());
    // The cursor points at c, the newest, and the page starts after it with b and a. It holds the
    // id as well as failed_at, so that letters with equal times could still be ordered.
    auto page = ok(store->dead_letters_after(2, KeysetCursor{listed[0].failed_at, listed[0].id}, std::nullopt));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[1].original_job_id, a.id);

    // Retry: a new Pending job carrying the count and the origin, and the dead letter is gone.
    const std::string oldest = listed.back().id;
    const std::string retried = ok(store->retry_dead(oldest, std::nullopt));
    auto job = ok(store->get_job(retried, std::nullopt));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Pending);
    EXPECT_EQ(job->payload, Bytes{7});
    // The job's own metadata survives the retry, and the two bookkeeping keys are added beside it.
    // They are how a later dead letter learns its retry count and first job.
    auto meta = nlohmann::json::parse(job->metadata.value());
    EXPECT_EQ(meta["__dlq_retry_count"], 1);
    EXPECT_EQ(meta["__origin_job_id"], a.id);
    EXPECT_EQ(meta["k"], "v");
    // The first retry consumed the dead letter, so a second one finds nothing and stores no second
    // job.
    auto again = store->retry_dead(oldest, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<QueueError::JobNotFound>(again.error().kind()));

    // The retried job dies again: its dead letter counts one retry, and the auto-retry ceiling sees it.
    auto rerun = ok(store->dequeue({"q"}, now_ms(), std::nullopt, {}));
    ASSERT_TRUE(rerun && rerun->id == retried);
    ok(store->move_to_dead_letter(*rerun, "boom again", std::nullopt, false));
    auto by_task = ok(store->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(by_task.size(), 3u);
    EXPECT_EQ(by_task.front().dlq_retry_count, 1);
    // The origin stays the very first job, a, and not the retried job that has just died.
    EXPECT_EQ(by_task.front().origin_job_id, a.id);
    const std::int64_t later = now_ms() + 1000;
    // With a ceiling of 1, a letter already retried once is left out, and c is in a queue that was
    // not asked for. That leaves b.
    EXPECT_EQ(ok(store->dlq_auto_retry_candidates(later, 1, std::nullopt, {"q"}, 50)).size(), 1u) << "b only";
    // Raising the ceiling to 2 lets in the letter with one retry, and naming "other" lets in c, so
    // all three are returned.
    EXPECT_EQ(ok(store->dlq_auto_retry_candidates(later, 2, std::nullopt, {"q", "other"}, 50)).size(), 3u);
    // An empty queue list selects nothing; it does not mean all queues.
    EXPECT_TRUE(ok(store->dlq_auto_retry_candidates(later, 2, std::nullopt, {}, 50)).empty());

    EXPECT_TRUE(ok(store->delete_dead(by_task.front().id, std::nullopt)));
    EXPECT_FALSE(ok(store->delete_dead(by_task.front().id, std::nullopt)));
    // Three letters less the one just deleted leaves two to purge.
    EXPECT_EQ(ok(store->purge_dead_by_task("t", std::nullopt)), 2u);
    EXPECT_TRUE(ok(store->dead_letters(10, 0, std::nullopt)).empty());

    (void)dead();
    // The cutoff lies a minute back, so the letter made just now is younger and is kept. The next
    // call moves the cutoff to the present and removes it.
    EXPECT_EQ(ok(store->purge_dead(now_ms() - 60'000, std::nullopt)), 0u);
    EXPECT_EQ(ok(store->purge_dead(now_ms(), std::nullopt)), 1u);
}

TEST_P(AuxSuite, ConcurrentRetriesOfOneDeadLetterStoreOneJob) {
    (void)dead();
    const std::string id = ok(store->dead_letters(1, 0, std::nullopt)).front().id;
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Losing the race comes back as an error result and not as an empty success, so
            // counting the successes counts the winners.
            if (store->retry_dead(id, std::nullopt)) ++won;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    // The winner count alone would miss a loser that stored a job before failing, so the queue is
    // counted too.
    EXPECT_EQ(ok(store->count_pending_by_queue("q")), 1);
}

TEST_P(AuxSuite, CursorReadsAcknowledgementsAndTrim) {
    subscribe("orders", "audit");
    subscribe("orders", "fan", TopicMode::Fanout);
    const auto ids = publish("orders", 3);
    EXPECT_EQ(ids_of(ok(store->read_topic_messages("orders", "audit", 2))),
              (std::vector<std::string>{ids[0], ids[1]}));
    // Cursor reads serve log subscriptions. A fan-out subscription, an unknown name and a limit of
    // 0 each give an empty list, not an error.
    EXPECT_TRUE(ok(store->read_topic_messages("orders", "fan", 10)).empty());
    EXPECT_TRUE(ok(store->read_topic_messages("orders", "nobody", 10)).empty());
    EXPECT_TRUE(ok(store->read_topic_messages("orders", "audit", 0)).empty());

    // Acknowledging ids[1] covers ids[0] as well, since the cursor marks everything up to and
    // including that message.
    EXPECT_TRUE(ok(store->ack_topic_cursor("orders", "audit", ids[1])));
    EXPECT_FALSE(ok(store->ack_topic_cursor("orders", "audit", ids[0]))) << "the cursor never moves back";
    EXPECT_FALSE(ok(store->ack_topic_cursor("orders", "fan", ids[2])));
    EXPECT_EQ(ids_of(ok(store->read_topic_messages("orders", "audit", 10))), (std::vector<std::string>{ids[2]}));

    auto lag = ok(store->topic_log_stats());
    // The fan-out subscription has no row in the log statistics. The row for "audit" shows a lag
    // of 1: three published, two behind the cursor.
    ASSERT_EQ(lag.size(), 1u);
    EXPECT_EQ(lag[0].lag, 1);
    EXPECT_EQ(lag[0].cursor, ids[1]);

    // Everything at or before the only cursor goes; the rest stays readable.
    EXPECT_EQ(ok(store->purge_topic_messages(now_ms(), 10'000)), 2u);
    EXPECT_EQ(ids_of(ok(store->read_topic_messages("orders", "audit", 10))), (std::vector<std::string>{ids[2]}));
}

TEST_P(AuxSuite, LeasesAckNackAndLapse) {
    subscribe("jobs", "workers");
    const auto ids = publish("jobs", 3);
    // The lease calls below take the time as an argument, so leases can be made to lapse by adding
    // to t0, without any waiting.
    const std::int64_t t0 = now_ms();
    EXPECT_TRUE(ok(store->lease_topic_messages("jobs", "workers", 0, 1000, t0)).empty());
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("jobs", "workers", 2, 1000, t0))),
              (std::vector<std::string>{ids[0], ids[1]}));
    // Five are asked for, but two of the three messages are already leased, so only the last one
    // is free.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("jobs", "workers", 5, 1000, t0))), (std::vector<std::string>{ids[2]}));
    // The leases run for 1000 ms from t0, so at t0 + 999 everything is still held.
    EXPECT_TRUE(ok(store->lease_topic_messages("jobs", "workers", 5, 1000, t0 + 999)).empty());

    EXPECT_TRUE(ok(store->ack_message("jobs", "workers", ids[0])));
    // Once acknowledged, a message can be neither acknowledged again nor rejected; both calls
    // report false.
    EXPECT_FALSE(ok(store->ack_message("jobs", "workers", ids[0])));
    EXPECT_FALSE(ok(store->nack_message("jobs", "workers", ids[0])));
    EXPECT_TRUE(ok(store->nack_message("jobs", "workers", ids[1])));
    // A rejected message is back at once; the lapsed lease comes back when now reaches its deadline.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("jobs", "workers", 5, 1000, t0 + 1))),
              (std::vector<std::string>{ids[1]}));
    // The lease on ids[1] was renewed at t0 + 1 and runs to t0 + 1001, while ids[2] was leased at
    // t0 and lapses exactly at t0 + 1000. So only ids[2] is returned.
    EXPECT_EQ(ids_of(ok(store->lease_topic_messages("jobs", "workers", 5, 1000, t0 + 1000))),
              (std::vector<std::string>{ids[2]}));

    // Acknowledged by the only leasing subscription: the sweep removes it.
    EXPECT_EQ(ok(store->purge_topic_messages(now_ms(), 10'000)), 1u);
}

TEST_P(AuxSuite, TwoConsumersNeverHoldOneMessageAtOnce) {
    subscribe("work", "pool");
    constexpr int kMessages = 60;
    (void)publish("work", kMessages);
    std::mutex m;
    std::vector<std::string> taken;
    auto consume = [&] {
        for (;;) {
            // The lease lasts ten minutes, far longer than the test, so a message seen twice
            // cannot be explained by a lapsed lease.
            auto got = store->lease_topic_messages("work", "pool", 3, 600'000, now_ms());
            ASSERT_TRUE(got) << got.error().message();
            if (got->empty()) return;
            // The lock guards only the shared list. Leasing happens outside it, so that the two
            // consumers really do compete in the store.
            std::lock_guard lock(m);
            for (const auto& msg : *got) taken.push_back(msg.id);
        }
    };
    std::thread a(consume), b(consume);
    a.join();
    b.join();
    // The total shows that no message was lost, and the set of distinct ids that none was handed
    // out twice. Either check alone would miss the other fault.
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), static_cast<std::size_t>(kMessages));
}

// A subscription's deliveries through every state, read in the backlog report and, on Redis, in the
// three sets the report reads (sub:{topic}:{name}:pending, :running and :dead).
TEST_P(AuxSuite, BacklogFollowsDeliveriesThroughEveryState) {
    subscribe("t", "s", TopicMode::Fanout);
    // A delivery is an ordinary job whose notes name a topic and a subscription; the store derives
    // the backlog from those notes.
    auto deliver = [&](std::string notes, std::string queue = "q") {
        NewJob j;
        j.task_name = "handler";
        j.queue = std::move(queue);
        j.timeout_ms = 60'000;
        j.notes = std::move(notes);
        return ok(store->enqueue(std::move(j)));
    };
    const Job a = deliver(R"({"topic":"t","subscription":"s"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The fields come in another order and with an extra one, so the notes have to be read as JSON
    // and not matched as text.
    const Job b = deliver(R"({"subscription":"s","topic":"t","extra":1})");
    (void)deliver(R"({"topic":"t"})", "other");  // names no subscription: no delivery
    using Ids = std::set<std::string>;
    // Takes the exact ids expected in each state. The report is checked by count on every store,
    // and on Redis the sets are compared id by id as well.
    auto check = [&](const std::string& step, const Ids& pending, const Ids& running, const Ids& dead) {
        SCOPED_TRACE(step);
        auto rows = ok(store->topic_backlog_stats());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].pending, static_cast<std::int64_t>(pending.size()));
        EXPECT_EQ(rows[0].running, static_cast<std::int64_t>(running.size()));
        EXPECT_EQ(rows[0].dead, static_cast<std::int64_t>(dead.size()));
        // An age is reported exactly when something is pending; with an empty backlog it is
        // absent, not zero.
        EXPECT_EQ(rows[0].oldest_pending_age_ms.has_value(), !pending.empty());
        if (!is_redis()) return;
        auto c = ok(redis_store->connect());
        auto members = [&](const char* cmd, const char* part) {
            auto r = ok(c->command({cmd, prefix + "sub:t:s:" + part}));
            Ids out;
            for (const auto& e : r.elements) out.insert(e.str);
            return out;
        };
        EXPECT_EQ(members("SMEMBERS", "running"), running);
        EXPECT_EQ(members("SMEMBERS", "dead"), dead);
        auto scored = ok(c->command({"ZRANGE", prefix + "sub:t:s:pending", "0", "-1", "WITHSCORES"}));
        Ids in_pending;
        // The reply is a flat list of member, score, member, score, so the loop moves by two and
        // reads the score at i + 1.
        for (std::size_t i = 0; i + 1 < scored.elements.size(); i += 2) {
            in_pending.insert(scored.elements[i].str);
            // Scored by when the delivery was published, whatever its retries and delays.
            auto job = ok(store->get_job(scored.elements[i].str, std::nullopt));
            if (job) {
                EXPECT_EQ(scored.elements[i + 1].str, std::to_string(job->created_at));
            }
        }
        EXPECT_EQ(in_pending, pending);
    };
    check("published", {a.id, b.id}, {}, {});
    // The older delivery is expected first, which is why a and b were enqueued a few milliseconds
    // apart.
    auto take = [&](const Job& expected) {
        auto running = ok(store->dequeue({"q"}, now_ms(), std::nullopt, {}));
        EXPECT_TRUE(running && running->id == expected.id);
        return running.value_or(expected);
    };
    (void)take(a);
    check("a claimed", {b.id}, {a.id}, {});
    ok(store->complete_job(a.id, std::nullopt, EndingFence{.attempt = 0}, std::nullopt));
    check("a complete", {b.id}, {}, {});
    (void)take(b);
    check("b claimed", {}, {b.id}, {});
    // A retry keeps the job's id, so the same id moves from running back to pending. The fence
    // names attempt 0, the one that is ending.
    ok(store->retry_job(b.id, now_ms(), EndingFence{.attempt = 0}, std::nullopt));
    check("b back for a retry", {b.id}, {}, {});
    // The job is taken again and this later copy is used for the next move, because the retry
    // changed the stored job since b was first returned.
    const Job b_again = take(b);
    ok(store->move_to_dead_letter(b_again, "boom", std::nullopt, false));
    check("b dead", {}, {}, {b.id});
    const auto letters = ok(store->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(letters.size(), 1u);
    // Retrying a dead letter makes a new job with a new id. It is still counted for the
    // subscription, so the notes must be carried over, and the old id must leave the dead set.
    const std::string c_id = ok(store->retry_dead(letters[0].id, std::nullopt));
    check("b retried from the dead letters", {c_id}, {}, {});
    (void)take(ok(store->get_job(c_id, std::nullopt)).value());
    check("c claimed", {}, {c_id}, {});
    EXPECT_TRUE(ok(store->requeue_job(c_id, now_ms(), std::nullopt)));
    check("c requeued", {c_id}, {}, {});
    EXPECT_TRUE(ok(store->cancel_job(c_id, std::nullopt)));
    // Cancelling a pending delivery takes it out of the backlog without counting it as dead.
    check("c cancelled", {}, {}, {});
}

TEST_P(AuxSuite, SubscriptionsKeepPauseCursorAndOwnerAcrossRegistration) {
    subscribe("t", "a");
    subscribe("t", "b");
    EXPECT_TRUE(ok(store->set_subscription_active("t", "a", false)));
    EXPECT_FALSE(ok(store->set_subscription_active("t", "nobody", false)));
    const auto ids = publish("t", 1);
    ASSERT_TRUE(ok(store->ack_topic_cursor("t", "a", ids[0])));
    subscribe("t", "a");  // again: stays paused, keeps its cursor
    // Listing by topic returns only active subscriptions, so the paused "a" is missing even after
    // it was registered again.
    auto active = ok(store->list_subscriptions_for_topic("t"));
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].subscription_name, "b");
    // The full listing includes paused subscriptions, which makes it the place to check that the
    // cursor of "a" was kept.
    auto all = ok(store->list_subscriptions());
    ASSERT_EQ(all.size(), 2u);
    for (const auto& s : all)
        if (s.subscription_name == "a") {
            EXPECT_EQ(s.cursor, ids[0]);
        }
    EXPECT_TRUE(ok(store->unsubscribe("t", "a")));
    EXPECT_FALSE(ok(store->unsubscribe("t", "a")));
    EXPECT_EQ(ok(store->list_subscriptions()).size(), 1u);
}

TEST_P(AuxSuite, PeriodicTasks) {
    const std::int64_t now = now_ms();
    // The next run is set to exactly now, and the scan at now must already find it due. The second
    // entry, at now + 1, must not be found yet.
    PeriodicEntry e{"nightly", "t", "0 0 0 * * *", Bytes{1}, std::nullopt, "q", true, std::nullopt, now, std::nullopt};
    ok(store->register_periodic(e));
    e.name = "later";
    e.next_run = now + 1;
    ok(store->register_periodic(e));
    EXPECT_EQ(ok(store->list_periodic()).size(), 2u);
    auto due = ok(store->due_periodic_tasks(now));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].name, "nightly");
    // Records the run and moves the next one a minute ahead; this is also where the last_run
    // checked at the end comes from.
    ok(store->update_periodic_schedule("nightly", now, now + 60'000));
    EXPECT_TRUE(ok(store->set_periodic_enabled("later", false)));
    EXPECT_TRUE(ok(store->due_periodic_tasks(now + 10)).empty()) << "moved on, and paused";
    EXPECT_TRUE(ok(store->set_periodic_enabled("later", true)));
    // At now + 10 only "later" is due again, with its old next run of now + 1. Pausing had not
    // changed its schedule.
    EXPECT_EQ(ok(store->due_periodic_tasks(now + 10)).size(), 1u) << "resumed";
    EXPECT_FALSE(ok(store->set_periodic_enabled("none", true)));
    EXPECT_TRUE(ok(store->delete_periodic("later")));
    EXPECT_FALSE(ok(store->delete_periodic("later")));
    auto left = ok(store->list_periodic());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].last_run, now);
}

// Two scans of one due task at once (the worker's scan keys its job by its own clock): one takes the
// fire and enqueues, the other finds the schedule moved and enqueues nothing.
TEST_P(AuxSuite, OneFireTimeOfAPeriodicTaskGivesOneJob) {
    const std::int64_t now = now_ms();
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "p" + std::to_string(round);
        PeriodicEntry e{name, "t", "0 0 0 * * *", Bytes{1}, std::nullopt, "q", true, std::nullopt, now - 1, std::nullopt};
        ok(store->register_periodic(e));
        // The entry is read once and both scans then use the same copy. Each therefore believes
        // the fire is still open, which is the race being tested.
        auto due = ok(store->due_periodic_tasks(now));
        ASSERT_FALSE(due.empty());
        const PeriodicEntry read = due.back().name == name ? due.back() : due.front();
        ASSERT_EQ(read.name, name);
        std::atomic<int> ready{0};
        std::atomic<int> took{0};
        std::vector<std::thread> scans;
        for (int scan = 0; scan < 2; ++scan)
            scans.emplace_back([&, scan] {
                NewJob job;
                job.task_name = "t";
                job.queue = "q";
                job.max_retries = 3;
                job.scheduled_at = now;
                // The two keys differ by the scan's clock, so the unique key cannot stop the
                // second job. Only the check of the schedule inside fire_periodic can.
                job.unique_key = "periodic:" + name + ":" + std::to_string(now + scan);
                // Each thread reports in and then waits for the other, so that both calls start as
                // close together as possible.
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                if (ok(store->fire_periodic(read, now + scan, now + 60'000, std::move(job)))) ++took;
            });
        for (auto& t : scans) t.join();
        EXPECT_EQ(took.load(), 1) << name;
        EXPECT_TRUE(ok(store->due_periodic_tasks(now)).empty()) << "the fire moved the schedule on";
        ok(store->delete_periodic(name));
    }
    // Two scans in each of five rounds could have stored ten jobs; one fire per round leaves five.
    const auto jobs = ok(store->list_jobs(JobStatus::Pending, std::string("q"), std::nullopt, 100, 0, std::nullopt));
    EXPECT_EQ(jobs.size(), static_cast<std::size_t>(kRounds));
    // The job is stamped with its fire's moment (here the scan's clock its key carries), which the next
    // run is counted from.
    for (const auto& j : jobs) EXPECT_EQ(j.created_at, std::stoll(j.unique_key->substr(j.unique_key->rfind(':') + 1)));
}

TEST_P(AuxSuite, LogsMetricsAndReplays) {
    ok(store->write_task_log("j1", "t", "INFO", "first", std::nullopt, std::nullopt));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // This entry alone has a namespace. A read without one returns both entries, while a read for
    // "acme" returns just this one.
    ok(store->write_task_log("j1", "t", "ERROR", "second", std::string("{}"), std::string("acme")));
    auto logs = ok(store->get_task_logs("j1", std::nullopt));
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].message, "first");
    EXPECT_EQ(ok(store->get_task_logs("j1", std::string("acme"))).size(), 1u);
    auto errors = ok(store->query_task_logs(std::nullopt, std::string("ERROR"), 0, 100, std::nullopt));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "second");
    // The query across jobs puts the newest first, so a limit of 1 gives "second". The log of a
    // single job is read oldest first, as checked above.
    EXPECT_EQ(ok(store->query_task_logs(std::nullopt, std::nullopt, 0, 1, std::nullopt))[0].message, "second");
    // The cutoff is set a second ahead so that entries written in the current millisecond are sure
    // to fall before it.
    EXPECT_EQ(ok(store->purge_task_logs(now_ms() + 1000)), 2u);
    EXPECT_TRUE(ok(store->get_task_logs("j1", std::nullopt)).empty());

    // Taken before the metrics are recorded, so that it can serve as the lower time bound of the
    // reads below.
    const std::int64_t before = now_ms();
    ok(store->record_metric("t", "j1", 1000, 0, true, std::nullopt));
    ok(store->record_metric("u", "j2", 2000, 0, false, std::string("acme")));
    EXPECT_EQ(ok(store->get_metrics(std::nullopt, before, std::nullopt)).size(), 2u);
    EXPECT_EQ(ok(store->get_metrics(std::string("t"), before, std::nullopt)).size(), 1u);
    EXPECT_EQ(ok(store->get_metrics(std::nullopt, before, std::string("acme"))).size(), 1u);
    EXPECT_EQ(ok(store->purge_metrics(now_ms() + 1000)), 2u);
    EXPECT_TRUE(ok(store->get_metrics(std::nullopt, 0, std::nullopt)).empty());

    ok(store->record_replay("orig", "r1", Bytes{1}, std::nullopt, std::nullopt, std::string("e")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The two replays differ in which optional fields they fill, so a record with no original
    // result is stored and read back too.
    ok(store->record_replay("orig", "r2", std::nullopt, Bytes{2}, std::nullopt, std::nullopt));
    auto history = ok(store->get_replay_history("orig"));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].replay_job_id, "r2") << "newest first";
    EXPECT_EQ(history[1].original_result, Bytes{1});
    EXPECT_TRUE(ok(store->get_replay_history("never")).empty());
}

// Where the stores differ on purpose: Redis hands a due periodic task to one of two workers ticking
// at the same moment and refuses names and cursors that would break its keys.
TEST_P(AuxSuite, RedisHandsADueTaskToOneWorkerAndRefusesCollidingNames) {
    if (!is_redis()) GTEST_SKIP() << "Redis only";
    const std::int64_t now = now_ms();
    for (int round = 0; round < 20; ++round) {
        const std::string name = "tick" + std::to_string(round);
        ok(store->register_periodic({name, "t", "* * * * * *", std::nullopt, std::nullopt, "q", true, std::nullopt,
                                     now, std::nullopt}));
        std::atomic<int> fired{0};
        // Both scans find the task due, one at now and one 5 ms later. Their results are added up,
        // so a total of 1 means one got the task and the other an empty list.
        std::thread a([&] { fired += static_cast<int>(ok(store->due_periodic_tasks(now)).size()); });
        std::thread b([&] { fired += static_cast<int>(ok(store->due_periodic_tasks(now + 5)).size()); });
        a.join();
        b.join();
        EXPECT_EQ(fired.load(), 1) << name;
        // Removing the task keeps it out of the next round's count, which would otherwise no
        // longer be 1 for a single fire.
        ok(store->delete_periodic(name));
    }

    struct Refused {
        const char* what;
        Status status;
    };
    // Backlog keys have the form sub:{topic}:{name}:pending. A name that contains the separator,
    // or that equals one of the endings, could make two different keys read the same.
    NewSubscription bad_topic{"a|b", "s", "t", "q"};
    NewSubscription bad_name{"a", "s:x", "t", "q"};
    NewSubscription reserved{"a", "pending", "t", "q"};
    // The calls run while this array is being built, so all five have been tried before the first
    // status is checked.
    const Refused cases[] = {
        {"topic with |", store->register_subscription(bad_topic)},
        {"subscription with :", store->register_subscription(bad_name)},
        {"backlog name", store->register_subscription(reserved)},
        {"periodic due", store->register_periodic({"due", "t", "* * * * * *", {}, {}, "q", true, {}, 0, {}})},
        {"declared topic with |", store->declare_topic("x|y", TopicMode::Log, std::nullopt)},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.status) << c.what;
        EXPECT_TRUE(std::holds_alternative<QueueError::Config>(c.status.error().kind())) << c.what;
    }
    // A refused registration must leave nothing behind, not even a partly stored subscription.
    EXPECT_TRUE(ok(store->list_subscriptions()).empty());

    // The move to the dead letters is an ending: under a claim that is no longer the caller's it
    // changes nothing.
    (void)enqueue();
    auto running = dequeue();
    ASSERT_TRUE(running);
    const auto epoch = ok(store->claim_execution(running->id, "w1"));
    // The epoch is the right one and only the owner is wrong, so a mismatch in the owner is enough
    // to refuse the move.
    auto lost = redis_store->move_to_dead_letter(*running, "boom", std::nullopt, false,
                                                 EndingFence{running->retry_count, "w2", epoch});
    ASSERT_FALSE(lost);
    EXPECT_TRUE(std::holds_alternative<QueueError::ExecutionClaimLost>(lost.error().kind()));
    // The refused move left the job Running, so the rightful owner can still end it with the same
    // copy of the job.
    EXPECT_EQ(ok(store->get_job(running->id, std::nullopt))->status, JobStatus::Running);
    ok(redis_store->move_to_dead_letter(*running, "boom", std::nullopt, false,
                                        EndingFence{running->retry_count, "w1", epoch}));
    EXPECT_EQ(ok(store->get_job(running->id, std::nullopt))->status, JobStatus::Dead);

    subscribe("orders", "audit");
    // Each cursor breaks the expected form in its own way. The last has 20 digits and is above
    // 18446744073709551615, the largest unsigned 64-bit number.
    for (const char* cursor : {"", "abc", "1-x", "-1", "1-2-3", "99999999999999999999"}) {
        auto r = store->ack_topic_cursor("orders", "audit", cursor);
        EXPECT_FALSE(r) << cursor;
    }
    // Nothing was published to this topic, so an empty list is the right answer. A bad cursor that
    // had been saved would be used by this read.
    EXPECT_TRUE(ok(store->read_topic_messages("orders", "audit", 10)).empty()) << "reads still work";
}

}  // namespace
}  // namespace kestro::test
