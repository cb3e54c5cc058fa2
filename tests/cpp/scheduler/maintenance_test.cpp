/*
 * Drives the scheduler's maintenance tick by hand and checks what its steps leave in the store:
 * recovered jobs, fired periodic jobs, the published retention document and retried dead letters.
 * Each test sets its intervals in config before it first asks for state(), prepares rows in
 * storage, ticks, and reads those rows back. Steps fall due by number of ticks, while timeouts and
 * ages go by the clock, which is why some tests sleep briefly or use times in the past. The
 * retention report is the exception: it is called directly, without a tick.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/scheduler/retention.hpp"
#include "scheduler_support.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ok;

// Fixture that joins the store and state of SchedulerStoreTest with the tick counters. GoogleTest
// builds a new one for each test, so tick numbers start over every time.
class Maintenance : public test::SchedulerStoreTest {
protected:
    // Every step off; each test switches on the ones it looks at.
    void SetUp() override {
        SchedulerStoreTest::SetUp();
        test::only_reap(config, 0);
    }

    // Passes the same counters on every call, so the nth call in a test is tick n. The answer is
    // about the periodic scan, not about whether any step did work: see the ticks collected in the
    // first test.
    bool tick() { return maintenance_tick(state(), counters); }

    std::size_t error_rows(const std::string& id) { return ok(storage->get_job_errors(id, std::nullopt)).size(); }

    MaintenanceCounters counters;
};

// Runs 120 ticks under the default intervals with one job that has already timed out. Both steps
// share the loop, so the test shows that each keeps its own count.
TEST_F(Maintenance, StepsRunOnTheTicksOfTheirCounters) {
    // Defaults: the periodic scan on ticks 60 and 120, the reap first on tick 100.
    config = SchedulerConfig{};
    config.max_in_flight = 8;
    NewJob slow;
    slow.task_name = "t";
    slow.queue = "default";
    slow.timeout_ms = 1;
    // Leaves retries over, so the timeout sends the job back to Pending instead of ending it.
    slow.max_retries = 3;
    slow.scheduled_at = now_ms();
    const Job job = ok(storage->enqueue(std::move(slow)));
    // Dispatched here (a job no dispatch holds never started, and is not timed out but given back).
    record_in_flight(state(), job.id, "t", 0, claim_epoch(run_as(job, state().owner)));
    std::this_thread::sleep_for(5ms);  // past its 1 ms timeout

    std::vector<std::uint32_t> found_on;
    for (std::uint32_t t = 1; t <= 120; ++t) {
        // Tick 100 reaps a job yet is not collected here, while 60 and 120 are, although the test
        // registers no periodic entry.
        if (tick()) found_on.push_back(t);
        // Looked at after tick 99 has run: the job has been overdue since before tick 1, so only
        // the interval can have held the reap back.
        if (t == 99) {
            EXPECT_EQ(stored(job.id).status, JobStatus::Running) << "reaped before tick 100";
        }
        if (t == 100) {
            const Job back = stored(job.id);
            EXPECT_EQ(back.status, JobStatus::Pending);
            EXPECT_EQ(back.retry_count, 1);
            auto errors = ok(storage->get_job_errors(job.id, std::nullopt));
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].error, "job timed out after 1ms");
        }
    }
    EXPECT_EQ(found_on, (std::vector<std::uint32_t>{60, 120}));
}

TEST_F(Maintenance, AnIntervalOfZeroNeverRuns) {
    config.reap_interval_ticks = 0;
    const Job job = enqueue("t");
    run_as(job, "gone-worker");
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(tick());
    EXPECT_EQ(stored(job.id).status, JobStatus::Running);
}

// Three running jobs differ only in who claims them: a worker that is not registered and whose
// claim has been aged, this scheduler itself, and a registered worker. Only the first may be taken
// back.
TEST_F(Maintenance, TheJobOfADeadWorkerIsRecoveredOnceAndOwnClaimsAreLeftAlone) {
    config.reap_interval_ticks = 1;
    const Job orphan = enqueue("t");
    const Job mine = enqueue("t");
    const Job alive = enqueue("t");
    run_as(orphan, "dead-worker");
    age_claim(orphan);
    run_as(mine, state().owner);
    ok(storage->register_worker(WorkerRegistration{.worker_id = "live-worker", .queues = "default"}));
    run_as(alive, "live-worker");

    tick();
    // The second tick must find nothing more to recover. A repeated recovery would show below as a
    // second error row.
    tick();
    const Job back = stored(orphan.id);
    EXPECT_EQ(back.status, JobStatus::Pending);
    EXPECT_EQ(back.retry_count, 1);
    auto errors = ok(storage->get_job_errors(orphan.id, std::nullopt));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, "worker dead-worker died; recovering in-flight job");
    EXPECT_EQ(stored(mine.id).status, JobStatus::Running);
    EXPECT_EQ(stored(alive.id).status, JobStatus::Running);
    EXPECT_EQ(error_rows(mine.id) + error_rows(alive.id), 0u);
    EXPECT_TRUE(in_flight_is_empty(state()));
}

TEST_F(Maintenance, APeriodicTaskEnqueuesOneJobAndMovesItsSchedule) {
    config.periodic_interval_ticks = 1;
    // A minute in the past, so the every-second entry has missed about 60 fire times by the first
    // scan.
    const std::int64_t long_ago = now_ms() - 60'000;
    ok(storage->register_periodic(PeriodicEntry{"every-second", "tick", "* * * * * *", std::nullopt, std::nullopt,
                                                "default", true, std::nullopt, long_ago, std::nullopt}));
    ok(storage->register_periodic(PeriodicEntry{"broken", "tick", "not a cron", std::nullopt, std::nullopt, "default",
                                                true, std::nullopt, long_ago, std::nullopt}));
    const auto before = now_ms();
    EXPECT_TRUE(tick());
    const auto after = now_ms();
    std::vector<Job> jobs = ok(storage->list_jobs(JobStatus::Pending, std::string("default"), std::nullopt, 10, 0, std::nullopt));
    ASSERT_EQ(jobs.size(), 2u);  // one per entry, however many fire times were missed
    for (const auto& p : ok(storage->list_periodic())) {
        if (p.name == "every-second") {
            ASSERT_TRUE(p.last_run);
            EXPECT_GE(*p.last_run, before);
            EXPECT_LE(*p.last_run, after);
            EXPECT_GT(p.next_run, *p.last_run);
            // The expression fires on each whole second, so the next fire is at most 1000 ms away:
            // a last run at 12,345 ms gives 13,000.
            EXPECT_LE(p.next_run, *p.last_run + 1'000);
        } else {
            EXPECT_EQ(p.next_run, long_ago);  // an invalid expression leaves the schedule alone
        }
    }
    // Read again after the tick so that each job's creation time can be compared with the last run
    // stored for its entry.
    const auto fired = ok(storage->list_periodic());
    for (const auto& j : jobs) {
        ASSERT_TRUE(j.unique_key);
        EXPECT_TRUE(j.unique_key->starts_with("periodic:"));
        EXPECT_EQ(j.max_retries, 3);
        EXPECT_EQ(j.timeout_ms, 300'000);
        if (*j.unique_key == fmt::format("periodic:every-second:{}", long_ago)) {
            // The job stands for the fire time it was due at, and was made when the schedule says it last ran.
            EXPECT_EQ(j.scheduled_at, long_ago);
            for (const auto& p : fired) {
                if (p.name == "every-second") {
                    EXPECT_EQ(std::optional(j.created_at), p.last_run);
                }
            }
        } else {
            // The unreadable expression's fire is named by the moment it was made.
            EXPECT_EQ(*j.unique_key, fmt::format("periodic:broken:{}", j.scheduled_at));
            // The moment must lie within the tick. This entry's next_run stays at long_ago, so a
            // key made from that would be the same at every scan.
            EXPECT_GE(j.scheduled_at, before);
            EXPECT_LE(j.scheduled_at, after);
        }
    }
}

TEST_F(Maintenance, RetentionRunsOnlyUnderTheLockAndAnnouncesDefaultsOnce) {
    LogCapture logs;
    config.cleanup_interval_ticks = 1;
    const std::string key = "retention:effective:default";

    // While another worker holds the lock, a due tick must skip the step entirely, which shows as
    // no document under the key.
    ASSERT_TRUE(ok(storage->acquire_lock("kestro:retention", "another-worker", 300'000)));
    tick();
    EXPECT_FALSE(ok(storage->get_setting(key)));
    ok(storage->release_lock("kestro:retention", "another-worker"));

    tick();
    // Runs the step again on the same state, whose announcement can be taken only once, so the log
    // line must not repeat.
    tick();
    auto published = ok(retention::read_effective(*storage, std::nullopt));
    ASSERT_TRUE(published);
    auto doc = ok(retention::parse_effective(*published));
    EXPECT_TRUE(doc.enabled);
    // No retention window is set in this test, so the document must carry the default ones and say
    // so.
    EXPECT_TRUE(doc.defaulted);
    EXPECT_EQ(doc.namespace_, "default");
    EXPECT_EQ(doc.windows, kDefaultRetentionWindows);
    int announcements = 0;
    for (const auto& line : logs.lines())
        if (line.message.starts_with("retention is ON by default for namespace 'default'")) ++announcements;
    EXPECT_EQ(announcements, 1);
}

TEST_F(Maintenance, RetentionReportsCountWhatThePurgesWouldDelete) {
    // An empty configuration switches every window off.
    const auto off = ok(retention::dry_run_report(*storage, RetentionConfig{}, std::nullopt, std::nullopt, 1'000));
    // Compares the whole text, so field order and the nulls for windows that are off are part of
    // what is checked.
    EXPECT_EQ(off,
              R"({"enabled":false,"defaulted":false,"namespace":"default","reference_time":1000,)"
              R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
              R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null},)"
              R"("counts":{"archived_jobs":0,"dead_letter":0,"task_logs":0,"task_metrics":0,"job_errors":0},"total":0})");

    // A dead letter an hour and a half old, under a one-hour dead-letter window: only it counts.
    const Job job = enqueue("t");
    run_as(job, state().owner);
    ok(storage->move_to_dead_letter(job, "boom", std::nullopt, false));
    // The reference time is moved forward instead of ageing the row: 5,400,000 ms ahead less the
    // 3,600,000 ms window puts the cutoff 30 minutes after the job died.
    const auto later = now_ms() + 5'400'000;
    const auto report = ok(retention::dry_run_report(*storage, RetentionConfig{.dead_letter_ttl_ms = 3'600'000},
                                                     86'400'000, std::string("acme"), later));
    EXPECT_NE(report.find(R"("dead_letter_ttl_ms":3600000)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("namespace":"acme")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("dead_letter":1,)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("total":1})"), std::string::npos) << report;
    // A dry run only reports. Unlike a retention tick, it publishes no effective document for the
    // namespace it was given.
    EXPECT_FALSE(ok(retention::read_effective(*storage, std::string("acme"))));
}

// Two dead letters differ only in their error text, and the one that records a load shed must stay
// where it is.
TEST_F(Maintenance, DeadLettersAreRetriedAutomaticallyExceptLoadSheds) {
    LogCapture logs;
    config.dlq_auto_retry_interval_ticks = 1;
    config.dlq_auto_retry_delay_ms = 0;
    config.dlq_auto_retry_max = 1;
    const Job plain = enqueue("t");
    const Job shed = enqueue("t");
    for (const auto* j : {&plain, &shed}) run_as(*j, "w");
    ok(storage->move_to_dead_letter(plain, "boom", std::nullopt, false));
    ok(storage->move_to_dead_letter(shed, "codel: sojourn 9ms exceeded target 1ms under sustained overload",
                                    std::nullopt, false));
    // Lets the entries grow older than the zero delay before the scan.
    std::this_thread::sleep_for(2ms);
    tick();
    auto left = ok(storage->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].original_job_id, shed.id);
    // The retried entry has left the dead letters and waits as a pending job.
    EXPECT_EQ(ok(storage->stats(std::nullopt)).pending, 1);
    EXPECT_TRUE(logs.contains("dlq auto-retry: retried 1 entries"));

    // Without a delay nothing is ever retried.
    config.dlq_auto_retry_delay_ms.reset();
    // Ticks have already run on this state, so the delay is cleared in its own config as well as
    // in the fixture's.
    state().config.dlq_auto_retry_delay_ms.reset();
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(ok(storage->dead_letters(10, 0, std::nullopt)).size(), 1u);
}

}  // namespace
}  // namespace kestro::scheduler
