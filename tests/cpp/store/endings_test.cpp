// The endings that apply an execution's outcome (complete, retry, cancel, dead-letter, batch
// completion) on every store: each writes only for the dispatch that still holds the job, checked in
// the write itself, and ends the job's waiting dependents. Jobs waiting on prerequisites never hide a
// runnable job from the dequeue.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

class EndingSuite : public StoreSuite {
protected:
    // Dequeued and claimed by `owner`: Running at retry_count 0. Returns the claim's epoch.
    std::int64_t run(const Job& job, const std::string& owner, const std::string& queue = "q") {
        auto taken = ok(store->dequeue({queue}, now_ms(), std::nullopt, {}));
        EXPECT_TRUE(taken && taken->id == job.id);
        return ok(store->claim_execution(job.id, owner)).value_or(-1);
    }

    // Execution claims left for the job (SQL stores; Redis keeps its claim inside the job).
    std::int64_t claims_of(const std::string& id) {
        return is_redis() ? 0 : scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "'");
    }

    Job current(const std::string& id) {
        auto job = ok(store->get_job(id, std::nullopt));
        EXPECT_TRUE(job) << id;
        return job ? *job : Job{};
    }

    std::int64_t pending(const std::string& queue) { return ok(store->stats_by_queue(queue, std::nullopt)).pending; }
};
KESTRO_ON_EVERY_STORE(EndingSuite);

using Ending = std::function<Status(Storage&, const Job&, const EndingFence&)>;

struct EndingCase {
    const char* name;
    Ending end;
    JobStatus ended_as;
};

const EndingCase kEndings[] = {
    {"complete_job",
     [](Storage& s, const Job& j, const EndingFence& f) { return s.complete_job(j.id, Bytes{7}, f, std::nullopt); },
     JobStatus::Complete},
    {"retry_job", [](Storage& s, const Job& j, const EndingFence& f) { return s.retry_job(j.id, 0, f, std::nullopt); },
     JobStatus::Pending},
    {"mark_cancelled",
     [](Storage& s, const Job& j, const EndingFence& f) { return s.mark_cancelled(j.id, f, std::nullopt); },
     JobStatus::Cancelled},
    {"move_to_dead_letter",
     [](Storage& s, const Job& j, const EndingFence& f) { return s.move_to_dead_letter(j, "boom", std::nullopt, false, f); },
     JobStatus::Dead},
    {"complete_batch",
     [](Storage& s, const Job& j, const EndingFence& f) -> Status {
         auto done = s.complete_batch({BatchCompletion{j.id, "t", std::nullopt, 1, f}}, std::nullopt);
         if (!done) return std::unexpected(std::move(done).error());
         if (!done->at(0)) return fail(QueueError::ExecutionClaimLost{j.id});
         return {};
     },
     JobStatus::Complete},
};

TEST_P(EndingSuite, EveryEndingWritesOnlyForTheDispatchThatHoldsTheJob) {
    struct FenceCase {
        const char* name;
        std::function<EndingFence(std::int64_t epoch)> fence;
        bool applies;
    };
    const FenceCase fences[] = {
        {"owner and epoch", [](std::int64_t e) { return EndingFence{0, "w1", e}; }, true},
        {"attempt only (another worker's job)", [](std::int64_t) { return EndingFence{0, std::nullopt, std::nullopt}; },
         true},
        {"another attempt", [](std::int64_t e) { return EndingFence{1, "w1", e}; }, false},
        {"another owner", [](std::int64_t e) { return EndingFence{0, "w2", e}; }, false},
        {"another epoch", [](std::int64_t e) { return EndingFence{0, "w1", e + 1}; }, false},
        {"another epoch, owner unknown", [](std::int64_t e) { return EndingFence{0, std::nullopt, e + 1}; }, false},
    };
    for (const auto& ending : kEndings) {
        for (const auto& f : fences) {
            SCOPED_TRACE(fmt::format("{} / {}", ending.name, f.name));
            const Job job = enqueue();
            const std::int64_t epoch = run(job, "w1");
            auto r = ending.end(*store, current(job.id), f.fence(epoch));
            if (f.applies) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(current(job.id).status, ending.ended_as);
                EXPECT_EQ(claims_of(job.id), 0) << "the claim goes with every ending";
            } else {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().is<QueueError::ExecutionClaimLost>()) << r.error().message();
                const Job left = current(job.id);
                EXPECT_EQ(left.status, JobStatus::Running);
                EXPECT_EQ(left.retry_count, 0);
                EXPECT_FALSE(ok(store->check_fence(job.id, "w1", 0, epoch, std::nullopt))) << "the claim is kept";
            }
            // Anything still Running would be the next case's dequeue.
            if (current(job.id).status == JobStatus::Running)
                ok(store->requeue_job(job.id, now_ms() + 3'600'000, std::nullopt));
            if (current(job.id).status == JobStatus::Pending) ok(store->cancel_job(job.id, std::nullopt));
        }
    }
}

TEST_P(EndingSuite, AJobThatIsNoLongerRunningIsStaleForEveryEnding) {
    for (const auto& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        const Job job = enqueue();
        run(job, "w1");
        ok(store->requeue_job(job.id, now_ms() + 3'600'000, std::nullopt));  // Pending again, same attempt
        auto r = ending.end(*store, current(job.id), EndingFence{0, std::nullopt, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<QueueError::ExecutionClaimLost>());
        EXPECT_EQ(current(job.id).status, JobStatus::Pending);
        ok(store->cancel_job(job.id, std::nullopt));
    }
}

TEST_P(EndingSuite, ABatchLeavesOutItsStaleEntriesAndCompletesTheRest) {
    const Job a = enqueue();
    const Job stale = enqueue();
    const Job c = enqueue();
    std::vector<std::int64_t> epochs;
    for (const auto* j : {&a, &stale, &c}) epochs.push_back(run(*j, "w1"));
    auto done = ok(store->complete_batch({BatchCompletion{a.id, "t", Bytes{1}, 1, EndingFence{0, "w1", epochs[0]}},
                                          BatchCompletion{stale.id, "t", Bytes{2}, 1, EndingFence{0, "w2", epochs[1]}},
                                          BatchCompletion{c.id, "t", Bytes{3}, 1, EndingFence{0, "w1", epochs[2]}}},
                                         std::nullopt));
    EXPECT_EQ(done, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(current(a.id).status, JobStatus::Complete);
    EXPECT_EQ(current(stale.id).status, JobStatus::Running);
    EXPECT_EQ(current(c.id).result, (Bytes{3}));
    EXPECT_EQ(claims_of(c.id), 0);
    if (!is_redis()) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics WHERE succeeded"), 2) << "one per completed job";
    }
}

// What a batch completion stores of each job it ends: the job as it stood, now Complete at the batch's
// time with the entry's result (none included), and its success metric carrying the entry's task name
// and wall time in the job's namespace, recorded at the same time.
TEST_P(EndingSuite, ABatchArchivesEachJobAsItStoodWithItsResultAndMetric) {
    struct Case {
        const char* name;
        std::optional<Bytes> result;
        bool retried;           // ends its second attempt
        bool cancel_requested;  // a cancel was asked for while it ran
        std::optional<std::int32_t> progress;
    };
    const Case cases[] = {
        {"result with a zero byte", Bytes{5, 0, 6}, false, false, std::nullopt},
        {"no result, second attempt", std::nullopt, true, false, 40},
        {"empty result, cancel asked", Bytes{}, false, true, std::nullopt},
    };
    const std::string ns = "tenant";
    std::vector<BatchCompletion> batch;
    std::vector<Job> before;
    for (const auto& c : cases) {
        NewJob j;
        j.task_name = "t";
        j.queue = "q";
        j.payload = {9, 0, 8};
        j.max_retries = 3;
        j.timeout_ms = 60'000;
        j.metadata = R"({"k":1})";
        j.notes = R"({"n":2})";
        j.unique_key = std::string("u-") + c.name;
        j.expires_at = now_ms() + 3'600'000;
        j.result_ttl_ms = 5'000;
        j.namespace_ = ns;
        const Job job = ok(store->enqueue(std::move(j)));
        ASSERT_TRUE(ok(store->dequeue({"q"}, now_ms(), ns, {})));
        auto epoch = ok(store->claim_execution(job.id, "w1"));
        if (c.retried) {
            ok(store->retry_job(job.id, 0, EndingFence{0, "w1", epoch}, ns));
            ASSERT_TRUE(ok(store->dequeue({"q"}, now_ms(), ns, {})));
            epoch = ok(store->claim_execution(job.id, "w1"));
        }
        if (c.cancel_requested) {
            ASSERT_TRUE(ok(store->request_cancel(job.id, ns)));
        }
        if (c.progress) ok(store->update_progress(job.id, *c.progress, ns));
        before.push_back(current(job.id));
        batch.push_back({job.id, "t", c.result, 1'000 + static_cast<std::int64_t>(batch.size()),
                         EndingFence{c.retried ? 1 : 0, "w1", epoch}});
    }
    const std::int64_t start = now_ms();
    EXPECT_EQ(ok(store->complete_batch(batch, ns)), (std::vector<bool>(std::size(cases), true)));
    const std::int64_t end = now_ms();
    const auto metrics = ok(store->get_metrics("t", 0, ns));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Job got = current(before[i].id);
        ASSERT_TRUE(got.completed_at);
        EXPECT_GE(*got.completed_at, start);
        EXPECT_LE(*got.completed_at, end);
        Job expected = before[i];
        expected.status = JobStatus::Complete;
        expected.completed_at = got.completed_at;
        expected.result = cases[i].result;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.retry_count, cases[i].retried ? 1 : 0);
        EXPECT_EQ(got.cancel_requested, cases[i].cancel_requested);
        const auto metric = std::ranges::find(metrics, before[i].id, &MetricEntry::job_id);
        ASSERT_NE(metric, metrics.end());
        EXPECT_FALSE(metric->id.empty());
        EXPECT_EQ(metric->task_name, "t");
        EXPECT_EQ(metric->wall_time_ns, batch[i].wall_time_ns);
        EXPECT_EQ(metric->memory_bytes, 0);
        EXPECT_TRUE(metric->succeeded);
        EXPECT_EQ(metric->recorded_at, *got.completed_at);
    }
    // Recorded in the job's namespace: its listing holds them, another's none.
    EXPECT_EQ(metrics.size(), std::size(cases));
    EXPECT_TRUE(ok(store->get_metrics("t", 0, std::string("other"))).empty());
}

// The archive move of a batch takes each completed job's steps and claim along. A job whose claim is gone
// (the maintenance forgets old claims of jobs still running) passes the fence of its owner; a job listed
// twice completes once, for the first entry whose fence holds.
TEST_P(EndingSuite, ABatchTakesStepsAndClaimsAlongAndPassesAJobWhoseClaimIsGone) {
    const Job stepped = enqueue();
    const Job unclaimed = enqueue();
    const Job twice = enqueue();
    const std::int64_t stepped_epoch = run(stepped, "w1");
    const std::int64_t unclaimed_epoch = run(unclaimed, "w1");
    const std::int64_t twice_epoch = run(twice, "w1");
    ok(store->commit_run_step(StepCommitRequest{stepped.id, "s0", Bytes{1}, 0, StepKind::Run}, "w1", 0, stepped_epoch,
                              {}, std::nullopt));
    ok(store->clear_execution_claim(unclaimed.id, std::nullopt));
    const auto done = ok(store->complete_batch({{stepped.id, "t", Bytes{1}, 1, EndingFence{0, "w1", stepped_epoch}},
                                                {unclaimed.id, "t", Bytes{2}, 1, EndingFence{0, "w1", unclaimed_epoch}}},
                                               std::nullopt));
    EXPECT_EQ(done, (std::vector<bool>{true, true}));
    EXPECT_EQ(current(unclaimed.id).status, JobStatus::Complete);
    EXPECT_EQ(current(stepped.id).result, (Bytes{1}));
    if (!is_redis()) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_steps WHERE job_id = '" + stepped.id + "'"), 0);
        EXPECT_EQ(claims_of(stepped.id), 0);
    }
    const auto repeated = ok(store->complete_batch({{twice.id, "t", Bytes{1}, 1, EndingFence{0, "w2", twice_epoch}},
                                                    {twice.id, "t", Bytes{2}, 1, EndingFence{0, "w1", twice_epoch}},
                                                    {twice.id, "t", Bytes{3}, 1, EndingFence{0, "w1", twice_epoch}}},
                                                   std::nullopt));
    EXPECT_EQ(repeated, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(current(twice.id).result, (Bytes{2}));
}

// A batch claimed for a worker and completed by it: a job unchanged since completes, one changed since
// (a progress report) completes with the change kept, and one no longer Running is left out.
TEST_P(EndingSuite, ABatchClaimedForAWorkerCompletesFromWhatIsStoredNow) {
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) made.push_back(enqueue().id);
    auto claimed = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 3, {}, "w1"));
    ASSERT_EQ(claimed.jobs.size(), 3u);
    ASSERT_EQ(claimed.epochs.size(), 3u);
    const std::string unchanged = claimed.jobs[0].id, reported = claimed.jobs[1].id, requeued = claimed.jobs[2].id;
    ok(store->update_progress(reported, 40, std::nullopt));
    ok(store->requeue_job(requeued, now_ms() + 3'600'000, std::nullopt));
    std::vector<BatchCompletion> batch;
    for (std::size_t i = 0; i < 3; ++i)
        batch.push_back({claimed.jobs[i].id, "t", Bytes{static_cast<std::uint8_t>(i)}, 1,
                         EndingFence{0, "w1", claimed.epochs[i]}});
    EXPECT_EQ(ok(store->complete_batch(batch, std::nullopt)), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(current(unchanged).status, JobStatus::Complete);
    EXPECT_EQ(current(unchanged).result, (Bytes{0}));
    EXPECT_EQ(current(reported).status, JobStatus::Complete);
    EXPECT_EQ(current(reported).progress, 40);
    EXPECT_EQ(current(requeued).status, JobStatus::Pending);
}

// An entry without a fence names a job that must be Running (in the queue's namespace): one that is not
// fails the whole batch with its id, and nothing of the batch is written.
TEST_P(EndingSuite, AnUnfencedBatchIsAllOrNothing) {
    const Job a = enqueue();
    const Job b = enqueue();
    run(a, "w1");
    const std::vector<BatchCompletion> batch{{a.id, "t", Bytes{1}, 10}, {b.id, "t", std::nullopt, 20}};
    auto r = store->complete_batch(batch, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "job not found: " + b.id);
    EXPECT_EQ(current(a.id).status, JobStatus::Running);
    run(b, "w1");
    EXPECT_FALSE(store->complete_batch(batch, "tenant")) << "another namespace's jobs are not Running for it";
    EXPECT_EQ(ok(store->complete_batch(batch, std::nullopt)), (std::vector<bool>{true, true}));
    EXPECT_EQ(current(a.id).result, (Bytes{1}));
    EXPECT_EQ(current(b.id).status, JobStatus::Complete);
    EXPECT_TRUE(ok(store->complete_batch({}, std::nullopt)).empty());
}

// An ending of a prerequisite, and the reason its waiting dependents end with.
struct DependentsCase {
    const char* name;
    std::function<Status(Storage&, const Job&)> end;
    const char* reason;
};

TEST_P(EndingSuite, AnEndingEndsTheWaitingDependentsWithItsReason) {
    const DependentsCase cases[] = {
        {"mark_cancelled",
         [](Storage& s, const Job& j) { return s.mark_cancelled(j.id, EndingFence{0, "w1", std::nullopt}, std::nullopt); },
         "dependency cancelled"},
        {"move_to_dead_letter",
         [](Storage& s, const Job& j) {
             return s.move_to_dead_letter(j, "boom", std::nullopt, false, EndingFence{0, "w1", std::nullopt});
         },
         "dependency failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job prerequisite = enqueue(c.name);
        const Job child = enqueue(c.name, 0, std::nullopt, {prerequisite.id});
        const Job grandchild = enqueue(c.name, 0, std::nullopt, {child.id});
        run(prerequisite, "w1", c.name);
        ASSERT_TRUE(c.end(*store, current(prerequisite.id)));
        for (const auto* dependent : {&child, &grandchild}) {
            const Job ended = current(dependent->id);
            EXPECT_EQ(ended.status, JobStatus::Cancelled);
            EXPECT_EQ(ended.error, fmt::format("{}: {}", c.reason, prerequisite.id));
        }
    }
}

// A job whose cascade never came (lost, or missed by an ending that committed while the job was being
// enqueued) waits on a prerequisite archived without completing: the dequeue ends it, and its own
// dependents with it, instead of passing it over for ever.
TEST_P(EndingSuite, ADequeueEndsAJobWhosePrerequisiteEndedWithoutCompleting) {
    const DependentsCase cases[] = {
        {"cancel_job",
         [](Storage& s, const Job& j) -> Status {
             auto cancelled = s.cancel_job(j.id, std::nullopt);
             if (!cancelled) return std::unexpected(std::move(cancelled).error());
             return {};
         },
         "dependency cancelled"},
        {"move_to_dead_letter",
         [](Storage& s, const Job& j) { return s.move_to_dead_letter(j, "boom", std::nullopt, false, std::nullopt); },
         "dependency failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job prerequisite = enqueue(std::string(c.name) + "-first");
        const Job waiting = enqueue(c.name, 0, std::nullopt, {prerequisite.id});
        const Job behind = enqueue(std::string(c.name) + "-behind", 0, std::nullopt, {waiting.id});
        const Job runnable = enqueue(c.name);
        // The prerequisite ends without its cascade: the edge is hidden from the ending.
        if (is_redis())
            (void)ok(on_store([&](auto& s) -> Result<bool> {
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, redis::RedisStorage>) {
                    auto conn = s.connect();
                    if (!conn) return std::unexpected(std::move(conn).error());
                    auto removed =
                        (*conn)->command({"SREM", s.key({"job", prerequisite.id, "dependents"}), waiting.id});
                    if (!removed) return std::unexpected(std::move(removed).error());
                }
                return true;
            }));
        else
            sql("UPDATE job_dependencies SET depends_on_job_id = 'hidden' WHERE job_id = '" + waiting.id + "'");
        ASSERT_TRUE(c.end(*store, current(prerequisite.id)));
        if (!is_redis())
            sql("UPDATE job_dependencies SET depends_on_job_id = '" + prerequisite.id + "' WHERE job_id = '" +
                waiting.id + "'");
        ASSERT_EQ(current(waiting.id).status, JobStatus::Pending);

        auto taken = dequeue(c.name);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->id, runnable.id);
        const Job ended = current(waiting.id);
        EXPECT_EQ(ended.status, JobStatus::Cancelled);
        EXPECT_EQ(ended.error, fmt::format("{}: {}", c.reason, prerequisite.id));
        EXPECT_FALSE(dequeue(std::string(c.name) + "-behind"));
        EXPECT_EQ(current(behind.id).status, JobStatus::Cancelled);
        EXPECT_EQ(current(behind.id).error, "dependency cancelled: " + waiting.id);
    }
}

// Jobs waiting on a prerequisite that is still running, more than any candidate window, come first in
// dispatch order; the runnable jobs behind them are still taken, in dispatch order, by both dequeues.
TEST_P(EndingSuite, WaitingJobsNeverHideRunnableOnes) {
    const Job done = enqueue("other");
    const Job running = enqueue("other");
    run(done, "w1", "other");
    run(running, "w1", "other");
    ok(store->complete_job(done.id, std::nullopt, EndingFence{}, std::nullopt));

    NewJob waiting{.task_name = "t", .queue = "q"};
    waiting.priority = 9;
    waiting.depends_on = {running.id};
    ok(store->enqueue_batch(std::vector<NewJob>(450, waiting)));
    const Job free = enqueue("q", 1);
    const Job unblocked = enqueue("q", 2, std::nullopt, {done.id});
    const Job later = enqueue("q", 0);

    std::vector<std::string> ids;
    for (const auto& job : ok(store->dequeue_batch({"q"}, now_ms(), std::nullopt, 2, {}))) ids.push_back(job.id);
    EXPECT_EQ(ids, (std::vector<std::string>{unblocked.id, free.id}));
    auto single = dequeue("q");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->id, later.id);
    EXPECT_TRUE(ok(store->dequeue_batch({"q"}, now_ms(), std::nullopt, 100, {})).empty());
    EXPECT_EQ(pending("q"), 450);
}


// Ending a job and ending its waiting dependents is one transaction: when the cascade cannot be
// written, the ending is not written either, so no dependent is ever left waiting on a finished job.
// (The fault is injected with a trigger, so SQL stores only.)
class EndingCascadeSuite : public EndingSuite {
protected:
    // Makes the archive insert of `id` fail until refuse_archive_end().
    void refuse_archive_of(const std::string& id) {
        if (is_pg()) {
            sql("CREATE FUNCTION refuse_archive() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE EXCEPTION 'disk I/O error'; END $$");
            sql(fmt::format("CREATE TRIGGER refuse_archive BEFORE INSERT ON archived_jobs FOR EACH ROW "
                            "WHEN (NEW.id = '{}') EXECUTE FUNCTION refuse_archive()",
                            id));
        } else {
            sql(fmt::format("CREATE TRIGGER refuse_archive BEFORE INSERT ON archived_jobs WHEN NEW.id = '{}' "
                            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                            id));
        }
    }
    void refuse_archive_end() {
        if (is_pg()) {
            sql("DROP TRIGGER refuse_archive ON archived_jobs");
            sql("DROP FUNCTION refuse_archive()");
        } else {
            sql("DROP TRIGGER refuse_archive");
        }
    }
};
KESTRO_ON_STORES(EndingCascadeSuite, Sqlite, Postgres);

TEST_P(EndingCascadeSuite, AnEndingAndItsCascadeCommitTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        std::function<Status(Storage&, const Job&)> end;
        bool running;  // the prerequisite runs first (else it stays Pending)
        bool expired;  // the prerequisite expires before it runs
        JobStatus ended_as;
        const char* reason;
    };
    const auto status_of = [](auto r) -> Status {
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    };
    const Case cases[] = {
        {"mark_cancelled",
         [](Storage& s, const Job& j) { return s.mark_cancelled(j.id, EndingFence{0, "w1", std::nullopt}, std::nullopt); },
         true, false, JobStatus::Cancelled, "dependency cancelled"},
        {"move_to_dead_letter",
         [](Storage& s, const Job& j) {
             return s.move_to_dead_letter(j, "boom", std::nullopt, false, EndingFence{0, "w1", std::nullopt});
         },
         true, false, JobStatus::Dead, "dependency failed"},
        {"cancel_job", [&](Storage& s, const Job& j) { return status_of(s.cancel_job(j.id, std::nullopt)); }, false,
         false, JobStatus::Cancelled, "dependency cancelled"},
        {"expire_pending_jobs", [&](Storage& s, const Job&) { return status_of(s.expire_pending_jobs(now_ms())); },
         false, true, JobStatus::Cancelled, "dependency cancelled"},
        {"revoke_task", [&](Storage& s, const Job& j) { return status_of(s.revoke_task(j.task_name, std::nullopt)); },
         false, false, JobStatus::Cancelled, "dependency cancelled"},
        {"dequeue", [&](Storage& s, const Job& j) { return status_of(s.dequeue({j.queue}, now_ms(), std::nullopt, {})); },
         false, true, JobStatus::Cancelled, "dependency cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewJob first{.task_name = c.name, .queue = c.name};
        if (c.expired) first.expires_at = 1;
        const Job prerequisite = ok(store->enqueue(first));
        // The dependents belong to another task and queue: only the prerequisite is revoked or taken.
        const Job child = enqueue("waiting", 0, std::nullopt, {prerequisite.id});
        const Job grandchild = enqueue("waiting", 0, std::nullopt, {child.id});
        if (c.running) run(prerequisite, "w1", c.name);
        const JobStatus before = current(prerequisite.id).status;

        refuse_archive_of(grandchild.id);
        EXPECT_FALSE(c.end(*store, current(prerequisite.id)));
        EXPECT_EQ(current(prerequisite.id).status, before);
        EXPECT_EQ(current(child.id).status, JobStatus::Pending);
        EXPECT_EQ(current(grandchild.id).status, JobStatus::Pending);

        refuse_archive_end();
        ASSERT_TRUE(c.end(*store, current(prerequisite.id)));
        EXPECT_EQ(current(prerequisite.id).status, c.ended_as);
        for (const auto* dependent : {&child, &grandchild}) {
            const Job ended = current(dependent->id);
            EXPECT_EQ(ended.status, JobStatus::Cancelled);
            EXPECT_EQ(ended.error, fmt::format("{}: {}", c.reason, prerequisite.id));
        }
    }
}

}  // namespace
}  // namespace kestro::test
