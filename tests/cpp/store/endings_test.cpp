// The endings that apply an execution's outcome (complete, retry, cancel, dead-letter, batch
// completion) on every store: each writes only for the dispatch that still holds the job, checked in
// the write itself, and ends the job's waiting dependents. Jobs waiting on prerequisites never hide a
// runnable job from the dequeue.
#include <functional>

#include <fmt/format.h>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

class EndingSuite : public StoreSuite {
protected:
    // Dequeued and claimed by `owner`: Running at retry_count 0. Returns the claim's epoch.
    std::int64_t run(const Job& job, const std::string& owner, const std::string& queue = "q") {
        auto taken = dequeue(queue);
        EXPECT_TRUE(taken && taken->id == job.id);
        return ok(store->claim_execution(job.id, owner)).value_or(-1);
    }

    Job current(const std::string& id) {
        auto job = ok(store->get_job(id, std::nullopt));
        EXPECT_TRUE(job) << id;
        return job ? *job : Job{};
    }

    std::int64_t pending(const std::string& queue) { return ok(store->stats_by_queue(queue, std::nullopt)).pending; }
};
KESTRO_ON_STORES(EndingSuite, Sqlite, Redis);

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
}

TEST_P(EndingSuite, AnEndingEndsTheWaitingDependentsWithItsReason) {
    struct Case {
        const char* name;
        std::function<Status(Storage&, const Job&)> end;
        const char* reason;
    };
    const Case cases[] = {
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

}  // namespace
}  // namespace kestro::test
