// The job endings that apply an execution's outcome (complete, retry, cancel, dead-letter) check the
// dispatch's fence inside their own transaction, and end the job's waiting dependents in that same
// transaction.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/util/clock.hpp"
#include "store_fixture.hpp"

namespace kestro::test {
namespace {

// Each test drives a job through enqueue, run and an ending, then reads it back with current. run
// asks the shared "default" queue for whatever is due, so a test must leave no other due job there
// before calling it.
class EndingFence_ : public StoreTest {
protected:
    // The defaults make a job that can be dequeued at once. expires_at is a point on the now_ms()
    // clock, not a duration, so a value of 1 is already past when the job is stored.
    Job enqueue(std::vector<std::string> depends_on = {}, std::optional<std::int64_t> expires_at = {}) {
        NewJob job;
        job.expires_at = expires_at;
        job.task_name = "t";
        job.queue = "default";
        job.max_retries = 3;
        job.scheduled_at = now_ms();
        job.depends_on = std::move(depends_on);
        return ok(facade->enqueue(std::move(job)));
    }

    // Dequeued and claimed by `owner`: Running at retry_count 0. Returns the claim's epoch.
    std::int64_t run(const Job& job, const std::string& owner) {
        // dequeue chooses the job itself, so the id check catches a job left over from an earlier
        // case. It is an EXPECT because a function that returns a value cannot use ASSERT.
        auto taken = ok(facade->dequeue({"default"}, now_ms(), std::nullopt, {}));
        EXPECT_TRUE(taken && taken->id == job.id);
        // The claim call can succeed and still give no epoch. That case becomes -1, so the helper
        // always has a number to return.
        return ok(facade->claim_execution(job.id, owner)).value_or(-1);
    }

    // Finds a job whether it is still live or already archived, which is why the tests can call it
    // before and after an ending. A missing job fails the test with its id and gives an empty Job,
    // so the caller never dereferences an empty optional.
    Job current(const std::string& id) {
        auto job = ok(facade->get_job(id, std::nullopt));
        EXPECT_TRUE(job) << id;
        return job ? *job : Job{};
    }
};

// Each ending, applied under one fence; the job is Running at attempt 0 under "w1".
using Ending = std::function<Status(Storage&, const Job&, const EndingFence&)>;

// One row per ending, so that both fence tests run the same checks over all of them. ended_as is
// the status expected after an ending that was applied; for a retry that is Pending, not a
// finished state.
struct EndingCase {
    const char* name;
    Ending end;
    JobStatus ended_as;
};

// The lambdas bring calls with different parameters to one signature. retry_job is given 0 as its
// new scheduled time, so the retried job is due again immediately and the test has to clear it
// away.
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
         // A batch does not fail over a stale entry; it answers false at that entry's position.
         // Turning that false into ExecutionClaimLost lets the loops treat this ending like the
         // single-job ones.
         auto done = s.complete_batch({BatchCompletion{j.id, "t", std::nullopt, 1, f}}, std::nullopt);
         if (!done) return std::unexpected(std::move(done).error());
         if (!done->at(0)) return fail(QueueError::ExecutionClaimLost{j.id});
         return {};
     },
     JobStatus::Complete},
};

// Runs 5 endings against 6 fences, 30 fresh jobs in all. Two fences apply and four are refused,
// and a refusal must leave the status, the attempt and the claim as they were.
TEST_F(EndingFence_, EveryEndingWritesOnlyForTheDispatchThatHoldsTheJob) {
    struct FenceCase {
        const char* name;
        // The fence is built by a function because the epoch is known only once run has claimed
        // the job.
        std::function<EndingFence(std::int64_t epoch)> fence;
        bool applies;
    };
    // The attempt is compared in each case, while an owner or epoch given as nullopt is not.
    // Leaving out the owner does not switch off the epoch check: with a claim at epoch e, {0,
    // nullopt, e + 1} is still refused.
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
            // The job is read again because `job` dates from before the dequeue, and
            // move_to_dead_letter takes the whole Job rather than its id.
            auto r = ending.end(*facade, current(job.id), f.fence(epoch));
            if (f.applies) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(current(job.id).status, ending.ended_as);
                // Whatever the ending, the claim goes with it.
                EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + job.id + "'"), 0);
            } else {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().is<QueueError::ExecutionClaimLost>()) << r.error().message();
                const Job left = current(job.id);
                EXPECT_EQ(left.status, JobStatus::Running);
                EXPECT_EQ(left.retry_count, 0);
                // The claim must outlive a refused ending, or the dispatch that really holds the
                // job could no longer end it under its own fence.
                EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + job.id + "'"), 1);
            }
            // Anything still Running would be the next case's dequeue.
            if (current(job.id).status == JobStatus::Running) ok(facade->requeue_job(job.id, now_ms() + 3'600'000, std::nullopt));
            // This must follow the requeue above, which turns a Running job into a Pending one. It
            // then clears both that job and the one retry_job put back; after the other endings
            // neither line acts.
            if (current(job.id).status == JobStatus::Pending) ok(facade->cancel_job(job.id, std::nullopt));
        }
    }
}

// The requeue keeps retry_count at 0, so the attempt-only fence still matches the job. Only the
// status is left to cause the refusal, which shows that a matching attempt is not enough by
// itself.
TEST_F(EndingFence_, AJobThatIsNoLongerRunningIsStaleForEveryEnding) {
    for (const auto& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        const Job job = enqueue();
        run(job, "w1");
        ok(facade->requeue_job(job.id, now_ms() + 3'600'000, std::nullopt));  // Pending again, same attempt
        auto r = ending.end(*facade, current(job.id), EndingFence{0, std::nullopt, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<QueueError::ExecutionClaimLost>());
        EXPECT_EQ(current(job.id).status, JobStatus::Pending);
        ok(facade->cancel_job(job.id, std::nullopt));
    }
}

TEST_F(EndingFence_, ABatchLeavesOutItsStaleEntriesAndCompletesTheRest) {
    const Job a = enqueue();
    const Job stale = enqueue();
    const Job c = enqueue();
    std::vector<std::int64_t> epochs;
    // run checks that each dequeue returns the job it was given, so the jobs must be taken in the
    // order they were enqueued. epochs then lines up with a, stale and c by index.
    for (const auto* j : {&a, &stale, &c}) epochs.push_back(run(*j, "w1"));
    // The middle entry carries the right attempt and the right epoch; the owner "w2" alone makes
    // it stale.
    auto done = ok(facade->complete_batch({BatchCompletion{a.id, "t", Bytes{1}, 1, EndingFence{0, "w1", epochs[0]}},
                                           BatchCompletion{stale.id, "t", Bytes{2}, 1, EndingFence{0, "w2", epochs[1]}},
                                           BatchCompletion{c.id, "t", Bytes{3}, 1, EndingFence{0, "w1", epochs[2]}}},
                                          std::nullopt));
    // The answers are matched to the entries by position, so the refused one keeps its place as
    // false instead of being left out of the vector.
    EXPECT_EQ(done, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(current(a.id).status, JobStatus::Complete);
    EXPECT_EQ(current(stale.id).status, JobStatus::Running);
    EXPECT_EQ(current(c.id).result, (Bytes{3}));
    // One succeeded metric per completed job only.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics WHERE succeeded = 1"), 2);
}

// Ending a job and ending its waiting dependents is one transaction: when the cascade cannot be
// written, the ending is not written either, so no dependent is ever left waiting on a finished job.
TEST_F(EndingFence_, AnEndingAndItsCascadeCommitTogetherOrNotAtAll) {
    struct Case {
        const char* name;
        std::function<Status(Storage&, const Job&)> end;
        bool running;  // the prerequisite runs first (else it stays Pending)
        bool expired;  // the prerequisite expires before it runs
        JobStatus ended_as;
        const char* reason;
    };
    // The two fenced endings compare the attempt and the owner only, so the epoch returned by run
    // is not needed here. The other two act on a Pending prerequisite and take no fence.
    const Case cases[] = {
        {"mark_cancelled",
         [](Storage& s, const Job& j) { return s.mark_cancelled(j.id, EndingFence{0, "w1", std::nullopt}, std::nullopt); },
         true, false, JobStatus::Cancelled, "dependency cancelled"},
        {"move_to_dead_letter",
         [](Storage& s, const Job& j) {
             return s.move_to_dead_letter(j, "boom", std::nullopt, false, EndingFence{0, "w1", std::nullopt});
         },
         true, false, JobStatus::Dead, "dependency failed"},
        {"cancel_job",
         [](Storage& s, const Job& j) -> Status {
             auto r = s.cancel_job(j.id, std::nullopt);
             if (!r) return std::unexpected(std::move(r).error());
             return {};
         },
         false, false, JobStatus::Cancelled, "dependency cancelled"},
        {"expire_pending_jobs",
         [](Storage& s, const Job&) -> Status {
             // The sweep is given no job id. Only the prerequisite has an expiry time, so its
             // dependents can end through the cascade alone, not by expiring themselves.
             auto r = s.expire_pending_jobs(now_ms());
             if (!r) return std::unexpected(std::move(r).error());
             return {};
         },
         false, true, JobStatus::Cancelled, "dependency cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job prerequisite = enqueue({}, c.expired ? std::optional<std::int64_t>(1) : std::nullopt);
        const Job child = enqueue({prerequisite.id});
        // The chain is two levels deep so that the fault can sit at its far end. The trigger
        // refuses the grandchild's row only; the prerequisite and the child staying unchanged
        // therefore shows that the whole ending was rolled back.
        const Job grandchild = enqueue({child.id});
        if (c.running) run(prerequisite, "w1");
        const JobStatus before = current(prerequisite.id).status;

        // The grandchild's archive row cannot be written (a fault injected for the test).
        sql(fmt::format("CREATE TRIGGER refuse_archive BEFORE INSERT ON archived_jobs WHEN NEW.id = '{}' "
                        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                        grandchild.id));
        EXPECT_FALSE(c.end(*facade, current(prerequisite.id)));
        EXPECT_EQ(current(prerequisite.id).status, before);
        EXPECT_EQ(current(child.id).status, JobStatus::Pending);
        EXPECT_EQ(current(grandchild.id).status, JobStatus::Pending);

        // The same ending is now tried again and must succeed, which shows that the failed attempt
        // used up neither the job nor its claim. The next case also creates a trigger of this
        // name, so it has to be gone by then.
        sql("DROP TRIGGER refuse_archive");
        ASSERT_TRUE(c.end(*facade, current(prerequisite.id)));
        EXPECT_EQ(current(prerequisite.id).status, c.ended_as);
        for (const auto* dependent : {&child, &grandchild}) {
            const Job ended = current(dependent->id);
            EXPECT_EQ(ended.status, JobStatus::Cancelled);
            // The error names the job where the cascade began, not the direct parent: the
            // grandchild's text holds prerequisite.id, not child.id.
            EXPECT_EQ(ended.error, fmt::format("{}: {}", c.reason, prerequisite.id));
        }
    }
}

}  // namespace
}  // namespace kestro::test
