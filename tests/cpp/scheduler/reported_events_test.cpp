// What the result loop raises events for besides its own batches: the attempts that begin (not the jobs
// sent to the pool, which may go back unstarted), and every outcome applied elsewhere (the maintenance's orphan recovery and time-out reap, outcomes
// stored on a later try), each followed by the dependents its ending cancelled, each once.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/start_check.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using test::ok;

// (kind, job id) of an event, for comparing whole lists.
struct Seen {
    std::string kind;
    std::string job_id;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.kind << ":" << s.job_id; }

std::vector<Seen> seen(const std::vector<ResultOutcome>& outcomes) {
    std::vector<Seen> out;
    for (const auto& o : outcomes)
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                const char* kind = std::is_same_v<V, ResultOutcome::Started>     ? "started"
                                   : std::is_same_v<V, ResultOutcome::Completed> ? "completed"
                                   : std::is_same_v<V, ResultOutcome::Retrying>  ? "retrying"
                                   : std::is_same_v<V, ResultOutcome::Dead>      ? "dead"
                                   : std::is_same_v<V, ResultOutcome::Cancelled> ? "cancelled"
                                                                                 : "other";
                out.push_back({kind, v.job_id});
            },
            o.kind);
    return out;
}

class ReportedEvents : public test::ReapEveryTickTest {
protected:
    Job enqueue_after(const std::string& task, std::vector<std::string> depends_on, std::int32_t max_retries = 3) {
        NewJob job;
        job.task_name = task;
        job.queue = "default";
        job.max_retries = max_retries;
        job.timeout_ms = 300'000;
        job.scheduled_at = now_ms();
        job.depends_on = std::move(depends_on);
        return ok(storage->enqueue(std::move(job)));
    }

    // Dequeued, claimed and in flight as this scheduler's dispatch.
    void dispatch(const Job& job) {
        const auto epoch = static_cast<std::uint64_t>(run_as(job, state().owner));
        record_in_flight(state(), job.id, job.task_name, static_cast<std::uint32_t>(stored(job.id).retry_count), epoch);
    }

    std::vector<Seen> ended() { return seen(take_reported(state())); }

    MaintenanceCounters counters;
};

TEST_F(ReportedEvents, OrphanRecoveryAndTheTimeOutReapReportWhatTheyEndedAndTheDependentsCancelled) {
    // b belonged to a worker that died; c and d wait on it, one behind the other.
    const Job b = enqueue("t", "default", 0, 0);
    const Job c = enqueue_after("t", {b.id});
    const Job d = enqueue_after("t", {c.id});
    run_as(b, "dead-worker");
    age_claim(b);
    maintenance_tick(state(), counters);
    EXPECT_EQ(stored(b.id).status, JobStatus::Dead);
    EXPECT_EQ(ended(), (std::vector<Seen>{{"dead", b.id}, {"cancelled", c.id}, {"cancelled", d.id}}));

    // t runs here past its time limit: the reap retries it.
    const Job t = enqueue("t");
    dispatch(t);
    sql("UPDATE jobs SET timeout_ms = 1, started_at = started_at - 1000 WHERE id = '" + t.id + "'");
    maintenance_tick(state(), counters);
    EXPECT_EQ(stored(t.id).status, JobStatus::Pending);
    EXPECT_EQ(ended(), (std::vector<Seen>{{"retrying", t.id}}));
    maintenance_tick(state(), counters);
    EXPECT_TRUE(ended().empty());  // once
}

TEST_F(ReportedEvents, ABatchReportsOnlyTheDependentsItsOwnEndingsCancelled) {
    // d waits on both x and b; x dies first and takes d with it, then b dies and takes only e.
    const Job x = enqueue("t", "default", 0, 0);
    const Job b = enqueue("t", "default", 0, 0);
    const Job d = enqueue_after("t", {x.id, b.id});
    const Job e = enqueue_after("t", {b.id});
    for (const Job* job : {&x, &b}) {
        dispatch(*job);
        auto out = result_handler::handle_results(
            state(), {JobResult{JobResult::Failure{job->id, "t", "boom", 1, 0, 0, true, false}}});
        ASSERT_TRUE(out.at(0));
        EXPECT_TRUE(std::holds_alternative<ResultOutcome::Dead>(out[0]->kind));
        EXPECT_EQ(ended(), (std::vector<Seen>{{"cancelled", job == &x ? d.id : e.id}})) << job->id;
    }
    // A plain completion cancels nothing and reads nothing more.
    const Job done = enqueue("t");
    dispatch(done);
    result_handler::handle_results(state(), {JobResult{JobResult::Success{done.id, "t", std::nullopt, 1, 0}}});
    EXPECT_TRUE(ended().empty());
}

TEST_F(ReportedEvents, AnOutcomeStoredOnALaterTryIsReportedOnceItLands) {
    const Job b = enqueue("t", "default", 0, 0);
    const Job c = enqueue_after("t", {b.id});
    dispatch(b);
    sql("CREATE TRIGGER locked BEFORE INSERT ON dead_letter BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    auto out = result_handler::handle_results(state(), {JobResult{JobResult::Failure{b.id, "t", "boom", 1, 0, 0, true, false}}});
    ASSERT_FALSE(out.at(0));  // no event yet
    EXPECT_TRUE(ended().empty());
    sql("DROP TRIGGER locked");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!in_flight_is_empty(state()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result_handler::retry_unapplied(state());
    }
    ASSERT_TRUE(in_flight_is_empty(state()));
    EXPECT_EQ(ended(), (std::vector<Seen>{{"dead", b.id}, {"cancelled", c.id}}));
}

TEST_F(ReportedEvents, AStartIsReportedAsTheAttemptBeginsAndOnlyWhenAsked) {
    auto [tx, rx] = Channel<Job>::open(4);
    const Job quiet = enqueue("t");
    ASSERT_TRUE(poll_tick(state(), tx));
    auto taken = rx.try_receive();
    ASSERT_TRUE(taken);
    EXPECT_EQ(take_start(state(), *taken, now_ms()), StartVerdict::Start);
    EXPECT_TRUE(take_reported(state()).empty());

    state().report_starts = true;
    const Job job = enqueue("t");
    const Job back = enqueue("t");
    const Job late = enqueue("t");
    while (poll_tick(state(), tx)) {
    }
    // Sent to the pool is no attempt yet.
    EXPECT_TRUE(take_reported(state()).empty());
    std::map<std::string, Job> sent;
    while (auto next = rx.try_receive()) sent.emplace(next->id, *next);
    ASSERT_EQ(sent.size(), 3u);

    EXPECT_EQ(take_start(state(), sent.at(job.id), now_ms()), StartVerdict::Start);
    auto started = take_reported(state());
    ASSERT_EQ(seen(started), (std::vector<Seen>{{"started", job.id}}));
    const auto& s = std::get<ResultOutcome::Started>(started[0].kind);
    EXPECT_EQ(std::tie(s.task_name, s.queue, s.retry_count), std::tie(job.task_name, job.queue, job.retry_count));

    // Handed back unstarted: no attempt, no start.
    hand_back_unstarted(state(), {sent.at(back.id)});
    EXPECT_EQ(stored(back.id).status, JobStatus::Pending);
    EXPECT_TRUE(take_reported(state()).empty());

    // Timed out at its start gate: the attempt counts, and its start comes before the time-out.
    Job past = sent.at(late.id);
    past.timeout_ms = 1;
    past.started_at = now_ms() - 1000;
    EXPECT_EQ(take_start(state(), past, now_ms()), StartVerdict::TimedOut);
    EXPECT_EQ(ended(), (std::vector<Seen>{{"started", late.id}}));
    (void)quiet;
}

// A pool whose jobs count only once its runner took them in (a prefork child), with room for `room` jobs.
class TakeInPool : public ExecutorPool {
public:
    PoolTask start(ChannelReceiver<Job>, ChannelSender<JobResult>) override { return {}; }
    void request_stop() override {}
    void cancel(const std::string&) override {}
    void set_shared(std::shared_ptr<LeaseTable>) override {}
    std::optional<std::uint64_t> room(std::uint64_t sent) const override { return room_ > sent ? room_ - sent : 0; }
    bool counts_when_taken_in() const override { return true; }
    std::uint64_t room_ = 100;
};

// For a pool whose jobs count once their runner took them in, the start taken holds the start event: the
// take-in raises it, so does an ending of the attempt (before it), and a job given back uncounted never
// raises it. A runner that asks again to start past the deadline (a prefork child that read its frame
// long after the check) ends the attempt as timed out, which raises its start only if still held: one
// start per attempt, whichever comes first.
TEST_F(ReportedEvents, APoolThatCountsOnTakeInRaisesTheStartThen) {
    state().report_starts = true;
    state().starts_count_when_taken_in = true;
    auto [tx, rx] = Channel<Job>::open(16);
    auto take_one = [&] {
        (void)enqueue("t");
        EXPECT_TRUE(poll_tick(state(), tx));
        auto sent = rx.try_receive();
        EXPECT_TRUE(sent);
        EXPECT_EQ(take_start(state(), *sent, now_ms()), StartVerdict::Start);
        EXPECT_TRUE(take_reported(state()).empty()) << "raised as its start was taken";
        return *sent;
    };
    const Job taken_in = take_one();
    start_counts(state(), taken_in.id, taken_in.retry_count);
    EXPECT_EQ(seen(take_reported(state())), (std::vector<Seen>{{"started", taken_in.id}}));
    const Job never = take_one();
    hand_back_undelivered(state(), never);
    start_counts(state(), never.id, never.retry_count);  // too late: it went back
    EXPECT_TRUE(take_reported(state()).empty());
    const Job ended = take_one();
    const std::vector<JobResult> batch{JobResult{JobResult::Failure{ended.id, "t", "boom", 1, 0, 0, false, false}}};
    EXPECT_EQ(seen(take_reported(state(), &batch)), (std::vector<Seen>{{"started", ended.id}}));

    auto past = [](Job job) {
        job.timeout_ms = 1;
        job.started_at = now_ms() - 1000;
        return job;
    };
    const Job raised = take_one();
    start_counts(state(), raised.id, raised.retry_count);
    EXPECT_EQ(seen(take_reported(state())), (std::vector<Seen>{{"started", raised.id}}));
    EXPECT_EQ(check_start(state(), past(raised), now_ms()), StartVerdict::TimedOut);
    EXPECT_TRUE(take_reported(state()).empty()) << "a second start for one attempt";
    const Job held = take_one();
    EXPECT_EQ(check_start(state(), past(held), now_ms()), StartVerdict::TimedOut);
    EXPECT_EQ(seen(take_reported(state())), (std::vector<Seen>{{"started", held.id}}));
    start_counts(state(), held.id, held.retry_count);
    EXPECT_TRUE(take_reported(state()).empty()) << "a second start for one attempt";
}

// The worker takes no more jobs than its pool has room for, less those already on their way to it.
TEST_F(ReportedEvents, TicksTakeNoMoreJobsThanThePoolHasRoomFor) {
    for (int i = 0; i < 6; ++i) (void)enqueue("t");
    auto [tx, rx] = Channel<Job>::open(16);
    auto pool = std::make_shared<TakeInPool>();
    pool->room_ = 2;
    set_tick_sender(state(), &tx, pool);
    while (gated_tick(state(), tx)) {
    }
    EXPECT_EQ(in_flight_count(state()), 2u);
    // One taken out by the pool and put on a runner: still two sent in all, no more room.
    ASSERT_TRUE(rx.try_receive());
    EXPECT_FALSE(gated_tick(state(), tx));
    pool->room_ = 3;
    ASSERT_TRUE(gated_tick(state(), tx));
    EXPECT_EQ(in_flight_count(state()), 3u);
    pool->room_ = 0;
    EXPECT_FALSE(gated_tick(state(), tx));
    set_tick_sender(state(), nullptr);
}

}  // namespace
}  // namespace kestro::scheduler
