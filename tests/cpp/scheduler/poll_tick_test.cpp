#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ok;

class PollTick : public test::SchedulerStoreTest {
protected:
    // A worker channel of `capacity` whose receiver the test holds.
    void open_channel(std::size_t capacity) {
        auto [tx, rx] = Channel<Job>::open(capacity);
        sender = std::move(tx);
        receiver = std::move(rx);
    }

    std::vector<Job> dispatched() {
        std::vector<Job> out;
        while (auto job = receiver.try_receive()) out.push_back(std::move(*job));
        return out;
    }

    // The job is Pending again, its claim gone, and due inside [before + lo, after + hi].
    void expect_rescheduled(const std::string& id, std::int64_t before, std::int64_t after, std::int64_t lo,
                            std::int64_t hi) {
        const Job job = stored(id);
        EXPECT_EQ(job.status, JobStatus::Pending) << id;
        EXPECT_GE(job.scheduled_at, before + lo) << id;
        EXPECT_LE(job.scheduled_at, after + hi) << id;
        EXPECT_TRUE(ok(storage->claim_execution(id, "probe"))) << "claim of " << id << " was not cleared";
        ok(storage->clear_execution_claim(id, std::nullopt));
        EXPECT_FALSE(find_in_flight(state(), id)) << id;
    }

    // How a claim this scheduler took may stand when it comes to act on the job: still its own (no new
    // owner), or moved on since (as when it stalled between its take and the act).
    struct Takeover {
        std::string name;
        std::string new_owner;  // empty: nobody else touched the job
    };
    std::vector<Takeover> takeovers() {
        return {{"still ours", ""},
                {"taken over by another worker", "x"},
                {"claimed again by this owner under a newer epoch", state().owner}};
    }

    // Takes and claims the job for this scheduler, then moves the claim to `new_owner` when one is
    // given; the epoch this scheduler claimed it under.
    std::int64_t take_then_lose_to(const Job& job, const std::string& new_owner) {
        const auto epoch = run_as(job, state().owner);
        if (!new_owner.empty()) {
            EXPECT_TRUE(ok(storage->reclaim_execution(job.id, state().owner, new_owner)));
        }
        return epoch;
    }

    // The epoch of the claim under which the tick sent `job`, alone, and recorded it in flight for the
    // scheduler's owner, once that claim is checked to hold the job; nothing (with a failure) otherwise.
    std::optional<std::int64_t> sent_alone_under_own_claim(const Job& job) {
        const auto sent = dispatched();
        const auto entry = find_in_flight(state(), job.id);
        if (sent.size() != 1u || sent[0].id != job.id || !entry) {
            ADD_FAILURE() << "sent " << sent.size() << " job(s), " << job.id << (entry ? "" : " not") << " in flight";
            return std::nullopt;
        }
        EXPECT_EQ(entry->owner, state().owner);
        const auto epoch = static_cast<std::int64_t>(entry->epoch);
        EXPECT_FALSE(ok(storage->check_fence(job.id, state().owner, 0, epoch, std::nullopt)))
            << "the tick's claim holds the job";
        return epoch;
    }

    WorkerSender sender;
    WorkerReceiver receiver;
};

TEST_F(PollTick, DispatchesAClaimedJobAndRecordsItInFlight) {
    open_channel(4);
    const Job job = enqueue("t");
    ASSERT_TRUE(poll_tick(state(), sender));
    // The claim the tick took is the one the in-flight entry names.
    EXPECT_TRUE(sent_alone_under_own_claim(job));
    EXPECT_TRUE(state().leases->get(job.id));
    EXPECT_FALSE(poll_tick(state(), sender));  // nothing more is due
}

TEST_F(PollTick, QueuesAreServedInOrderAndPausedOnesAreSkipped) {
    queues = {"high", "low"};
    open_channel(8);
    const Job low = enqueue("t", "low");
    const Job high1 = enqueue("t", "high");
    const Job high2 = enqueue("t", "high");
    ASSERT_TRUE(poll_tick(state(), sender));
    ASSERT_TRUE(poll_tick(state(), sender));
    auto sent = dispatched();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].queue, "high");
    EXPECT_EQ(sent[1].queue, "high");

    const Job high3 = enqueue("t", "high");
    ok(storage->pause_queue("high"));
    state().paused.refreshed_at -= 2s;  // the cache refreshes at most once a second
    ASSERT_TRUE(poll_tick(state(), sender));
    sent = dispatched();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, low.id);

    ok(storage->pause_queue("low"));
    state().paused.refreshed_at -= 2s;
    EXPECT_FALSE(poll_tick(state(), sender));
    EXPECT_EQ(stored(high3.id).status, JobStatus::Pending);
}

TEST_F(PollTick, NothingIsDequeuedAtTheInFlightCapOrWithAFullChannel) {
    config.max_in_flight = 1;
    open_channel(4);
    const Job a = enqueue("t");
    const Job b = enqueue("t");
    ASSERT_TRUE(poll_tick(state(), sender));
    EXPECT_FALSE(poll_tick(state(), sender));
    EXPECT_EQ(stored(b.id).status, JobStatus::Pending);
    finish_in_flight(state(), a.id);
    EXPECT_TRUE(state().wake.wait_until(deadline_after(0ms)));  // a freed slot at the cap wakes the poller
    EXPECT_TRUE(poll_tick(state(), sender));
}

// A claim the scheduler's owner left on a job before its take (written for an attempt that was recovered
// meanwhile) holds nothing of this run: the take replaces it and the job runs, on both forms of the
// tick. Another owner's claim keeps its job.
TEST_F(PollTick, ATakeReplacesAClaimItsOwnerLeftOnTheJobAndKeepsAnothers) {
    open_channel(4);
    for (const std::uint64_t batch : {1u, 4u}) {
        SCOPED_TRACE(batch);
        state().config.batch_size = batch;
        const Job own = enqueue("t");
        const auto stale = ok(storage->claim_execution(own.id, state().owner));
        ASSERT_TRUE(stale);
        EXPECT_TRUE(poll_tick(state(), sender));
        const auto epoch = sent_alone_under_own_claim(own);
        ASSERT_TRUE(epoch);
        EXPECT_NE(*epoch, *stale);
        finish_in_flight(state(), own.id);

        const Job others = enqueue("t");
        ASSERT_TRUE(ok(storage->claim_execution(others.id, "x")));
        poll_tick(state(), sender);
        EXPECT_TRUE(dispatched().empty());
        EXPECT_FALSE(find_in_flight(state(), others.id));
    }
}

// A result batch that freed a slot at the cap refills it on its own thread while the poll loop polls:
// the job is sent and recorded in flight before refill_first returns, and no wake is left for the poll
// loop. A worker whose heartbeat is too old takes nothing there: the wake goes to the poll loop.
TEST_F(PollTick, ABatchRefillsTheSlotsItFreedThroughTheTickGate) {
    config.max_in_flight = 1;
    config.batch_size = 8;
    open_channel(4);
    const Job a = enqueue("t");
    const Job b = enqueue("t");
    const Job c = enqueue("t");
    set_tick_sender(state(), &sender);
    ASSERT_TRUE(gated_tick(state(), sender));
    ASSERT_EQ(dispatched().size(), 1u);
    const std::string first = find_in_flight(state(), a.id) ? a.id : find_in_flight(state(), b.id) ? b.id : c.id;
    {
        WakeBatch batch(state());
        finish_in_flight(state(), first);
        batch.refill_first();
        const auto sent = dispatched();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].id, first);
        EXPECT_TRUE(find_in_flight(state(), sent[0].id));
        EXPECT_EQ(in_flight_count(state()), 1u);
        finish_in_flight(state(), sent[0].id);
        // Stale heartbeat: the second refill leaves the last job to the poll loop.
        state().heartbeat_stamped_at.store(
            (std::chrono::steady_clock::now() - std::chrono::hours(1)).time_since_epoch().count());
        batch.refill_first();
        EXPECT_TRUE(dispatched().empty());
        EXPECT_TRUE(state().wake.wait_until(deadline_after(0ms)));
    }
    EXPECT_FALSE(state().wake.wait_until(deadline_after(0ms)));
    set_tick_sender(state(), nullptr);
}

// On PostgreSQL the take commits apart from the batch's endings: the batch leaves the refill to the poll
// loop at once, so that the take runs beside its endings instead of before them.
TEST_F(PollTick, WhereTakesCommitApartABatchLeavesTheRefillToThePollLoop) {
    if (!use_postgres()) GTEST_SKIP() << "no PostgreSQL (run under make test)";
    ASSERT_TRUE(storage->takes_commit_apart());
    config.max_in_flight = 1;
    config.batch_size = 8;
    open_channel(4);
    enqueue("t");
    enqueue("t");
    set_tick_sender(state(), &sender);
    ASSERT_TRUE(gated_tick(state(), sender));
    const auto first = dispatched();
    ASSERT_EQ(first.size(), 1u);
    {
        WakeBatch batch(state());
        finish_in_flight(state(), first[0].id);
        batch.refill_first();
        EXPECT_TRUE(dispatched().empty());
        EXPECT_TRUE(state().wake.wait_until(deadline_after(0ms)));
    }
    EXPECT_FALSE(state().wake.wait_until(deadline_after(0ms)));
    EXPECT_TRUE(gated_tick(state(), sender));  // the poll loop's take
    EXPECT_EQ(dispatched().size(), 1u);
    set_tick_sender(state(), nullptr);
}

// Ticks through the gate on two threads at once (the poll loop's and a result batch's) never take more
// than the in-flight cap between them.
TEST_F(PollTick, GatedTicksOnTwoThreadsKeepTheInFlightCap) {
    config.max_in_flight = 4;
    config.batch_size = 32;
    open_channel(64);
    for (int i = 0; i < 40; ++i) enqueue("t");
    std::atomic<bool> go{false};
    auto ticker = [&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) (void)gated_tick(state(), sender);
    };
    state();
    std::thread other(ticker);
    go = true;
    ticker();
    other.join();
    EXPECT_EQ(in_flight_count(state()), 4u);
    EXPECT_EQ(dispatched().size(), 4u);
    EXPECT_EQ(ok(storage->stats(std::nullopt)).pending, 36);
}

TEST_F(PollTick, BatchLimitIsTheSmallestOfChannelRoomBatchSizeAndInFlightRoom) {
    config.batch_size = 10;
    config.max_in_flight = 8;
    open_channel(3);
    for (int i = 0; i < 6; ++i) record_in_flight(state(), "busy-" + std::to_string(i), "t", 0, 1);
    for (int i = 0; i < 5; ++i) enqueue("t");
    ASSERT_TRUE(poll_tick(state(), sender));
    EXPECT_EQ(dispatched().size(), 2u);
    EXPECT_EQ(ok(storage->stats(std::nullopt)).pending, 3);
}

TEST_F(PollTick, ConcurrencyLimitsRescheduleInsideTheirWindow) {
    // Queue limit 2 with two already running: the third waits 500 to 750 ms.
    config.batch_size = 1;
    open_channel(8);
    state().queue_configs["q"] = QueueConfig{std::nullopt, 2};
    state().queues = {"q"};
    test::SchedulerStoreTest::run_as(enqueue("t", "q"), "other");
    test::SchedulerStoreTest::run_as(enqueue("t", "q"), "other");
    const Job third = enqueue("t", "q");
    const auto before = now_ms();
    EXPECT_FALSE(poll_tick(state(), sender));
    const auto after = now_ms();
    expect_rescheduled(third.id, before, after, 500, 750);
}

TEST_F(PollTick, ABatchReleasesTheCountOfARescheduledJobForTheNextOne) {
    // max_concurrent 1 and two jobs of the queue in one batch: both are Running, so the first goes
    // back; releasing its count lets the second through.
    config.batch_size = 4;
    queues = {"q"};
    open_channel(8);
    state().queue_configs["q"] = QueueConfig{std::nullopt, 1};
    const Job first = enqueue("t", "q");
    const Job second = enqueue("t", "q", -60'000);  // due earlier: dequeued first
    const auto before = now_ms();
    ASSERT_TRUE(poll_tick(state(), sender));
    const auto after = now_ms();
    auto sent = dispatched();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, first.id);
    expect_rescheduled(second.id, before, after, 500, 750);
}

TEST_F(PollTick, InFlightPerTaskLimitHoldsTheNextJobUntilTheResultArrives) {
    open_channel(8);
    state().task_configs["t"].max_in_flight_per_task = 1;
    const Job a = enqueue("t", "default", -60'000);
    const Job b = enqueue("t");
    ASSERT_TRUE(poll_tick(state(), sender));
    const auto before = now_ms();
    EXPECT_FALSE(poll_tick(state(), sender));
    expect_rescheduled(b.id, before, now_ms(), 500, 750);
    finish_in_flight(state(), a.id);
    ok(storage->reschedule_job(b.id, now_ms(), std::nullopt));
    EXPECT_TRUE(poll_tick(state(), sender));
}

TEST_F(PollTick, AClosedChannelForgetsTheDispatchAndReschedulesTheJob) {
    // A tick does not dequeue for a channel without room, so the channel closes between the claim and
    // the send here, as it does when the pool shuts down during a tick.
    LogCapture logs;
    open_channel(4);
    const Job job = enqueue("t");
    const auto epoch = run_as(job, state().owner);
    receiver.close();
    TickCounts counts;
    const auto before = now_ms();
    EXPECT_FALSE(ok(dispatch(state(), job, before, claim_epoch(epoch), counts, sender)));
    expect_rescheduled(job.id, before, now_ms(), 100, 150);
    EXPECT_FALSE(state().leases->get(job.id));
    EXPECT_TRUE(in_flight_is_empty(state()));
    EXPECT_TRUE(logs.contains("worker channel closed; rescheduling job " + job.id + " (worker pool shutting down)"));
}

TEST_F(PollTick, ARollbackAfterATakeoverLeavesTheJobToItsNewOwner) {
    // Another worker takes each claim over the moment it is written (as when this one stalls between its
    // claim and the rollback); the queue limit then sends the job back. The rollback must leave the job
    // Running under the other claim, on both paths.
    LogCapture logs;
    open_channel(8);
    state().queue_configs["q"] = QueueConfig{std::nullopt, 0};
    state().queues = {"q"};
    sql("CREATE TRIGGER takeover AFTER INSERT ON execution_claims WHEN NEW.worker_id = '" + state().owner +
        "' BEGIN UPDATE execution_claims SET worker_id = 'x' WHERE job_id = NEW.job_id; END");
    for (std::uint64_t batch : {1u, 4u}) {
        SCOPED_TRACE(batch);
        state().config.batch_size = batch;
        const Job job = enqueue("t", "q");
        EXPECT_FALSE(poll_tick(state(), sender));
        EXPECT_TRUE(dispatched().empty());
        EXPECT_EQ(stored(job.id).status, JobStatus::Running);
        EXPECT_FALSE(ok(storage->check_fence(job.id, "x", 0, std::nullopt, std::nullopt))) << "x lost its claim";
        EXPECT_FALSE(find_in_flight(state(), job.id));
        EXPECT_TRUE(logs.contains("job " + job.id + " not handed back: another worker has taken it over"));
    }
}

TEST_F(PollTick, AClosedChannelRollsBackOnlyTheDispatchThatStillHoldsTheJob) {
    open_channel(4);
    receiver.close();
    for (const Takeover& tc : takeovers()) {
        SCOPED_TRACE(tc.name);
        const bool handed_back = tc.new_owner.empty();
        const Job job = enqueue("t");
        const auto epoch = take_then_lose_to(job, tc.new_owner);
        TickCounts counts;
        EXPECT_FALSE(ok(dispatch(state(), job, now_ms(), claim_epoch(epoch), counts, sender)));
        EXPECT_EQ(stored(job.id).status, handed_back ? JobStatus::Pending : JobStatus::Running);
        EXPECT_EQ(ok(storage->claim_execution(job.id, "probe")).has_value(), handed_back);
        EXPECT_TRUE(in_flight_is_empty(state()));
        ok(storage->purge_queue("default", std::nullopt));
    }
}

TEST_F(PollTick, QueueRateDefersOrShedsTheJobsOverIt) {
    // 2 per second, a fresh bucket, three jobs in one batch: two go, the third waits 1000 to 1500 ms.
    config.batch_size = 8;
    open_channel(8);
    state().queue_configs["default"] = QueueConfig{Rate{2, 2}, std::nullopt};
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(enqueue("t", "default", -300 + 100 * i));
    const auto before = now_ms();
    ASSERT_TRUE(poll_tick(state(), sender));
    EXPECT_EQ(dispatched().size(), 2u);
    expect_rescheduled(jobs[2].id, before, now_ms(), 1000, 1500);

    // The task's on_excess decides for the queue's bucket too: drop sheds to the dead letters.
    state().task_configs["t"].on_excess = OnExcess::Drop;
    ok(storage->reschedule_job(jobs[2].id, now_ms(), std::nullopt));
    ok(storage->acquire_rate_limit_token("queue:default", 2, 2));  // make sure the bucket is empty
    ok(storage->acquire_rate_limit_token("queue:default", 2, 2));
    EXPECT_TRUE(poll_tick(state(), sender));
    auto dead = ok(storage->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].original_job_id, jobs[2].id);
    EXPECT_EQ(dead[0].error, "rate_limit: queue 'default' is over its dispatch rate limit, and its on_excess is drop");
    EXPECT_EQ(dead[0].metadata, R"({"shed":"rate_limit"})");
}

// A job its rate limit drops goes to the dead letters only while this scheduler's take still holds it:
// one another worker has taken over since (as when this one stalled between its take and the drop)
// stays Running under the other claim. On every store, on both paths.
class RateLimitDrop : public PollTick, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        PollTick::SetUp();
        if (!use_store(GetParam())) GTEST_SKIP() << "no " << GetParam() << " server (run under make test)";
        open_channel(4);
        // The queue's bucket is empty for the test's whole length, and the task drops what is over it.
        state().queue_configs["default"] = QueueConfig{Rate{1, 0.001}, std::nullopt};
        state().task_configs["t"].on_excess = OnExcess::Drop;
        ok(storage->acquire_rate_limit_token(queue_bucket_key("default"), 1, 0.001));
    }

    // Dropped to the dead letters when nobody else touched the job; else left Running to `new_owner`.
    void expect_outcome(const Job& job, const std::string& new_owner) {
        bool dead = false;
        for (const auto& entry : ok(storage->dead_letters(100, 0, std::nullopt)))
            dead = dead || entry.original_job_id == job.id;
        EXPECT_EQ(dead, new_owner.empty());
        if (new_owner.empty()) return;
        EXPECT_EQ(stored(job.id).status, JobStatus::Running);
        EXPECT_FALSE(ok(storage->check_fence(job.id, new_owner, 0, std::nullopt, std::nullopt)))
            << new_owner << " lost its claim";
        EXPECT_TRUE(logs.contains("job " + job.id + " not shed: another worker has taken it over"));
    }

    LogCapture logs;
};

TEST_P(RateLimitDrop, AfterTheClaimOnlyWhileTheClaimIsStillThisWorkers) {
    for (const Takeover& tc : takeovers()) {
        SCOPED_TRACE(tc.name);
        const Job job = enqueue("t");
        const auto epoch = take_then_lose_to(job, tc.new_owner);
        EXPECT_EQ(ok(shed_over_rate(state(), job, claim_epoch(epoch), "over the rate")), tc.new_owner.empty());
        expect_outcome(job, tc.new_owner);
        ok(storage->purge_queue("default", std::nullopt));
    }
}

TEST_P(RateLimitDrop, BeforeTheClaimOnlyWhileNoOtherWorkerHasClaimedTheJob) {
    // The single-job path asks the bucket before it claims: the job is taken (Running) and unclaimed.
    for (const Takeover& tc : {Takeover{"still ours", ""}, Takeover{"claimed by another worker", "x"}}) {
        SCOPED_TRACE(tc.name);
        const Job job = enqueue("t");
        auto taken = ok(storage->dequeue({"default"}, now_ms(), std::nullopt, {}));
        ASSERT_TRUE(taken && taken->id == job.id);
        if (!tc.new_owner.empty()) {
            ASSERT_TRUE(ok(storage->claim_execution(job.id, tc.new_owner)));
        }
        TickCounts counts;
        EXPECT_EQ(ok(claim_and_dispatch(state(), *taken, now_ms(), counts, sender)), tc.new_owner.empty());
        EXPECT_TRUE(dispatched().empty());
        expect_outcome(job, tc.new_owner);
        ok(storage->purge_queue("default", std::nullopt));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, RateLimitDrop, ::testing::Values("sqlite", "postgres", "redis"),
                         [](const auto& info) { return info.param; });

// The tick on one store (SQLite, PostgreSQL, Redis), taking one job at a time or in batches of the second
// parameter.
class StoreBatchTick : public PollTick,
                       public ::testing::WithParamInterface<std::tuple<std::string, std::uint32_t>> {
protected:
    void SetUp() override {
        PollTick::SetUp();
        const auto& [kind, batch] = GetParam();
        if (!use_store(kind)) GTEST_SKIP() << "no " << kind << " server (run under make test)";
        config.batch_size = batch;
        open_channel(8);
    }
};

std::string store_batch_name(const ::testing::TestParamInfo<std::tuple<std::string, std::uint32_t>>& info) {
    return std::get<0>(info.param) + "_batch" + std::to_string(std::get<1>(info.param));
}

// A worker stopped after its heartbeat check and before its take's answer (the take runs as it resumes)
// takes while the others may find it dead: what it took goes back uncounted, in its place and unclaimed,
// and the next take, with the heartbeat stamped again, takes it. On every store, on both paths.
class HeldUpTake : public StoreBatchTick {};

TEST_P(HeldUpTake, GivesItsJobsBackInTheirPlace) {
    LogCapture logs;
    const Job a = enqueue("t");
    const Job b = enqueue("t");
    state().heartbeat_stamped_at.store(
        (std::chrono::steady_clock::now() - std::chrono::milliseconds(kLiveWorkerWindowMs)).time_since_epoch().count());
    EXPECT_FALSE(poll_tick(state(), sender));
    EXPECT_TRUE(dispatched().empty());
    EXPECT_EQ(in_flight_count(state()), 0u);
    for (const Job& job : {a, b}) {
        const Job back = stored(job.id);
        EXPECT_EQ(back.status, JobStatus::Pending) << job.id;
        EXPECT_EQ(back.retry_count, 0) << job.id;
        EXPECT_EQ(back.scheduled_at, job.scheduled_at) << job.id;
    }
    EXPECT_TRUE(logs.contains("job " + a.id + " handed back to the store: this worker was held up while taking it"));

    ASSERT_TRUE(stamp_heartbeat(state()));
    while (poll_tick(state(), sender)) {
    }
    const auto sent = dispatched();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, a.id);
    EXPECT_EQ(sent[1].id, b.id);
    for (const Job& job : sent) EXPECT_TRUE(find_in_flight(state(), job.id)) << job.id;
}

INSTANTIATE_TEST_SUITE_P(Stores, HeldUpTake,
                         ::testing::Combine(::testing::Values("sqlite", "postgres", "redis"),
                                            ::testing::Values(1u, 8u)),
                         store_batch_name);

// Jobs a tick takes only to defer them on their task's rate limit are work found: the poll loop drains
// on to the jobs behind them instead of waiting for its next turn after each one. On every store, with
// one job per tick and with batches; the tick that finds nothing due is the one that ends the drain.
class RateLimitDefer : public StoreBatchTick {
protected:
    void SetUp() override {
        StoreBatchTick::SetUp();
        if (IsSkipped()) return;
        state().task_configs["limited"].rate_limit = Rate{1, 1.0 / 3600};
    }
};

// Deferred jobs do not end the tick: it takes on, and hands them all back in one write as it ends, once it
// took a job it could start (or none), or holds sixteen of them.
TEST_P(RateLimitDefer, ATickTakesOnPastDeferredJobs) {
    ok(storage->acquire_rate_limit_token("limited", 1, 1.0 / 3600));  // the bucket's one token is gone
    const std::uint32_t batch = std::get<1>(GetParam());
    struct Case {
        int limited;
        int ticks;  // ticks that found work: the last also takes the quick job
    };
    for (const Case tc : {Case{3, 1}, Case{20, 2}}) {
        SCOPED_TRACE(tc.limited);
        std::vector<Job> limited;
        for (int i = 0; i < tc.limited; ++i) limited.push_back(enqueue("limited", "default", -300 + 10 * i));
        const Job quick = enqueue("quick", "default", -100);
        int ticks = 0;
        while (ticks < 10 && poll_tick(state(), sender)) ++ticks;
        EXPECT_EQ(ticks, tc.ticks) << "batch " << batch;
        const auto sent = dispatched();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, quick.id);
        const auto now = now_ms();
        for (const Job& job : limited) {
            const Job waiting = stored(job.id);
            EXPECT_EQ(waiting.status, JobStatus::Pending) << job.id;
            EXPECT_GT(waiting.scheduled_at, now) << job.id;
            EXPECT_TRUE(ok(storage->claim_execution(job.id, "probe"))) << "claim of " << job.id << " was not cleared";
            ok(storage->clear_execution_claim(job.id, std::nullopt));
        }
        forget_in_flight(state(), quick.id);
        // This case's deferred jobs fall due again after a second: gone before the next case's ticks.
        ok(storage->purge_queue("default", std::nullopt));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, RateLimitDefer,
                         ::testing::Combine(::testing::Values("sqlite", "postgres", "redis"),
                                            ::testing::Values(1u, 3u)),
                         store_batch_name);

TEST_F(PollTick, AnOpenBreakerDefersFiveToSevenAndAHalfSeconds) {
    open_channel(8);
    TaskConfig task;
    task.breaker = BreakerSettings{60'000, 300'000, 0.8, 1, 5};
    register_circuit_breaker(state(), "fragile", task);
    auto record = ok(storage->get_circuit_breaker("fragile"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->threshold, 1);
    record->state = CircuitBreakerState::kOpen;
    record->opened_at = now_ms();
    ok(storage->save_circuit_breaker(*record));
    const Job job = enqueue("fragile");
    const auto before = now_ms();
    EXPECT_TRUE(poll_tick(state(), sender));  // a deferral is work found (see RateLimitDefer)
    EXPECT_TRUE(dispatched().empty());
    const Job back = stored(job.id);
    EXPECT_EQ(back.status, JobStatus::Pending);
    EXPECT_GE(back.scheduled_at, before + 5000);
    EXPECT_LE(back.scheduled_at, now_ms() + 7500);
}

TEST_F(PollTick, CodelShedsOnThePartsTraceWithItsDeadLetterText) {
    // Target 500 ms, interval 1000 ms, sojourn 600 ms, one job every 100 ms from t = 0.
    state().codel_settings["default"] = CodelSettings{500, 1000};
    const std::int64_t t0 = 1'000'000;
    std::vector<std::int64_t> shed_at;
    for (std::int64_t t = 0; t <= 3400; t += 100) {
        Job job = enqueue("t");
        job.scheduled_at = t0 + t - 600;
        std::vector<Job> jobs{job};
        ok(codel_filter(state(), jobs, t0 + t));
        if (jobs.empty()) shed_at.push_back(t);
    }
    EXPECT_EQ(shed_at, (std::vector<std::int64_t>{1000, 2000, 2800, 3400}));
    auto dead = ok(storage->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(dead.size(), 4u);
    for (const auto& d : dead) {
        EXPECT_EQ(d.error, "codel: sojourn 600ms exceeded target 500ms under sustained overload");
        EXPECT_EQ(d.metadata, R"({"codel":true})");
    }
    // Shed entries are never retried automatically.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter WHERE shed"), 4);
}

TEST_F(PollTick, AFailedSheddingMoveHandsEveryDequeuedJobBack) {
    // The dead-letter table is gone, so the CoDel move fails after the dequeue: no job of the tick may
    // stay Running with nobody running it.
    LogCapture logs;
    config.batch_size = 8;
    open_channel(8);
    state().codel_settings["default"] = CodelSettings{1, 1};
    state().codel_states["default"] = CodelQueueState{1, 0, 0, false};  // a stretch open long ago
    const Job a = enqueue("t", "default", -5000);
    const Job b = enqueue("t", "default", -4000);
    sql("DROP TABLE dead_letter");
    const auto before = now_ms();
    EXPECT_FALSE(poll_tick(state(), sender));
    EXPECT_TRUE(dispatched().empty());
    for (const auto& id : {a.id, b.id}) expect_rescheduled(id, before, now_ms(), 250, 375);
    EXPECT_TRUE(logs.contains("scheduler error: "));
}

TEST_F(PollTick, AFailedVerdictHandsTheJobBackOnBothPaths) {
    // The rate-limit table is gone, so every verdict fails after the job was dequeued (and, on the
    // batch path, claimed): the job goes back to Pending with its claim cleared.
    LogCapture logs;
    open_channel(8);
    state().queue_configs["default"] = QueueConfig{Rate{5, 5}, std::nullopt};
    sql("DROP TABLE rate_limits");
    for (std::uint64_t batch : {1u, 4u}) {
        SCOPED_TRACE(batch);
        state().config.batch_size = batch;
        const Job job = enqueue("t");
        const auto before = now_ms();
        EXPECT_FALSE(poll_tick(state(), sender));
        EXPECT_TRUE(dispatched().empty());
        expect_rescheduled(job.id, before, now_ms(), 250, 375);
        ok(storage->reschedule_job(job.id, now_ms() + 3'600'000, std::nullopt));  // out of the next case's way
    }
    EXPECT_TRUE(logs.contains("batch dispatch failed for a claimed job: "));
}

}  // namespace
}  // namespace kestro::scheduler
