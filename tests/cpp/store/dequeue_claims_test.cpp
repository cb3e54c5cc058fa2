// Dequeue, execution claims, the fence and the recovery searches on both SQL stores: dispatch order,
// expiry at dequeue, prerequisites and the candidate window, namespaces, claims and their epochs.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "tests/cpp/store/store_suite.hpp"
#include "tests/cpp/support/job_in.hpp"

namespace kestro::test {
namespace {

using Ns = std::optional<std::string>;
using LifoMap = std::unordered_map<std::string, bool>;

class DequeueClaimSuite : public StoreSuite {
protected:
    Job put(NewJob j) { return ok(store->enqueue(std::move(j))); }
    std::optional<Job> take(const std::string& queue, std::int64_t now, Ns ns = std::nullopt, LifoMap lifo = {}) {
        return ok(store->dequeue({queue}, now, ns, lifo));
    }
    std::vector<std::string> take_batch(const std::vector<std::string>& queues, std::uint64_t max) {
        std::vector<std::string> ids;
        for (const auto& job : ok(store->dequeue_batch(queues, now_ms(), std::nullopt, max, {}))) ids.push_back(job.id);
        return ids;
    }
    std::int64_t count(const std::string& table, const std::string& where = "1=1") {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    std::optional<Job> find(const std::string& id) { return ok(store->get_job(id, std::nullopt)); }
    // Marks a prerequisite complete in place, as far as its dependents can tell.
    void completed(const std::string& id) { sql("UPDATE jobs SET status = 2 WHERE id = '" + id + "'"); }
    // A job of "other", taken and completed: a prerequisite its dependents no longer wait for.
    Job completed_prerequisite() {
        Job done = put(job_in("other"));
        EXPECT_EQ(take_batch({"other"}, 1).size(), 1u);
        completed(done.id);
        return done;
    }
    // A due job of "q" at `priority`.
    Job put_in_q(std::int32_t priority, std::vector<std::string> depends_on = {}) {
        NewJob j = job_in("q");
        j.priority = priority;
        j.depends_on = std::move(depends_on);
        return put(j);
    }
    static std::vector<std::string> sorted_ids(const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.id);
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> held_ids(const std::vector<HeldJob>& held) {
        std::vector<Job> jobs;
        for (const auto& h : held) jobs.push_back(h.job);
        return sorted_ids(jobs);
    }
};
KESTRO_ON_STORES(DequeueClaimSuite, Sqlite, Postgres);

TEST_P(DequeueClaimSuite, DispatchOrderAndDueTime) {
    const std::int64_t now = 1'000'000;
    Job first = put(job_in("q", now));
    Job second = put(job_in("q", now));
    put(job_in("q", now + 1));  // not due yet
    NewJob urgent = job_in("q", now);
    urgent.priority = 5;
    Job high = put(urgent);

    EXPECT_EQ(take("q", now)->id, high.id);
    EXPECT_EQ(take("q", now, std::nullopt, {{"q", true}})->id, second.id);  // newest first
    auto taken = take("q", now);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, first.id);
    EXPECT_EQ(taken->status, JobStatus::Running);
    EXPECT_EQ(taken->started_at, now);
    EXPECT_EQ(taken->payload, (Bytes{1, 2, 3}));
    EXPECT_FALSE(take("q", now));
    EXPECT_TRUE(take("q", now + 1));
}

TEST_P(DequeueClaimSuite, BatchKeepsDispatchOrderAndServesQueuesInListOrder) {
    const std::int64_t t = now_ms() - 10'000;
    Job in_a = put(job_in("a", t));
    std::vector<Job> in_b;
    for (int i = 0; i < 4; ++i) {
        NewJob j = job_in("b", t + i);
        j.priority = 9;
        in_b.push_back(put(j));
    }
    EXPECT_EQ(take_batch({"a", "b"}, 3), (std::vector<std::string>{in_a.id, in_b[0].id, in_b[1].id}));
    auto lifo = ok(store->dequeue_batch({"b"}, now_ms(), std::nullopt, 5, {{"b", true}}));
    ASSERT_EQ(lifo.size(), 2u);
    EXPECT_EQ(lifo[0].id, in_b[3].id) << "latest scheduled first";
    EXPECT_EQ(lifo[1].id, in_b[2].id);
    EXPECT_EQ(lifo[1].status, JobStatus::Running);
    EXPECT_TRUE(take_batch({}, 5).empty());
    put(job_in("a"));
    EXPECT_TRUE(take_batch({"a"}, 0).empty());
    EXPECT_EQ(count("jobs", "status = 0"), 1) << "a batch of none takes nothing";
}

TEST_P(DequeueClaimSuite, ExpiredJobsAreArchivedAtDequeueAndTheirDependentsEnd) {
    const std::int64_t now = 1'000'000;
    NewJob expired = job_in("q", 0);
    expired.expires_at = now - 1;
    Job gone = put(expired);
    NewJob waiting = job_in("other", 0);
    waiting.depends_on = {gone.id};
    Job dependent = put(waiting);
    NewJob edge = job_in("q", 0);
    edge.expires_at = now;
    Job kept = put(edge);

    auto taken = take("q", now);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, kept.id);  // expiry is strict: expires_at == now still runs
    auto archived = find(gone.id);
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->status, JobStatus::Cancelled);
    EXPECT_EQ(archived->error, "expired before execution");
    EXPECT_EQ(archived->completed_at, now);
    EXPECT_EQ(count("jobs", "id = '" + gone.id + "'"), 0);
    auto cascaded = find(dependent.id);
    ASSERT_TRUE(cascaded);
    EXPECT_EQ(cascaded->status, JobStatus::Cancelled);
    EXPECT_EQ(cascaded->error, "dependency cancelled: " + gone.id);
}

// Candidates ended on the way (expired) do not shorten the take: the jobs behind them are taken in
// the same call, however few candidates the store reads for what it wants.
TEST_P(DequeueClaimSuite, CandidatesEndedOnTheWayDoNotShortenTheTake) {
    const std::int64_t now = now_ms();
    for (std::uint64_t want : {1u, 3u}) {
        SCOPED_TRACE(want);
        sql("DELETE FROM jobs");
        NewJob stale = job_in("q", 0);
        stale.priority = 5;
        stale.expires_at = now - 1;
        for (std::uint64_t i = 0; i < want + 1; ++i) put(stale);
        std::vector<std::string> runnable;
        for (std::uint64_t i = 0; i < want + 1; ++i) runnable.push_back(put(job_in("q", 0)).id);
        const auto taken = ok(store->dequeue_batch({"q"}, now, std::nullopt, want, {}));
        std::vector<std::string> ids;
        for (const auto& job : taken) ids.push_back(job.id);
        EXPECT_EQ(ids, std::vector<std::string>(runnable.begin(), runnable.begin() + static_cast<std::ptrdiff_t>(want)));
        EXPECT_EQ(count("jobs", "status = 0"), 1) << "the expired ones are archived, one runnable job is left";
    }
}

// A take mixing jobs that need no check with one whose prerequisites are met (on PostgreSQL the jobs
// before the dependent are taken by one statement and the rest by the walk, in a second transaction)
// hands them back in dispatch order, each with the epoch of its own claim.
TEST_P(DequeueClaimSuite, TakeKeepsDispatchOrderAcrossJobsWithAndWithoutPrerequisites) {
    const Job done = completed_prerequisite();
    Job plain_first = put_in_q(3);
    Job dependent = put_in_q(2, {done.id});
    Job plain_last = put_in_q(1);

    auto batch = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 3, {}, "w"));
    std::vector<std::string> ids;
    for (const auto& job : batch.jobs) {
        ids.push_back(job.id);
        EXPECT_EQ(job.status, JobStatus::Running);
        EXPECT_TRUE(job.started_at);
        EXPECT_FALSE(job.payload.empty());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{plain_first.id, dependent.id, plain_last.id}));
    ASSERT_EQ(batch.epochs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(batch.epochs[i]) << i;
        EXPECT_EQ(scalar("SELECT epoch FROM execution_claims WHERE worker_id = 'w' AND job_id = '" + ids[i] + "'"),
                  *batch.epochs[i]);
    }
    EXPECT_EQ(count("jobs", "status = 1 AND started_at IS NOT NULL"), 3);
}

// A take whose writes fail part way reports exactly what it committed: every job it hands back is
// Running under the claim it reports, and every other job is Pending without a claim, whichever of
// the take's steps the failure hit: the claims, the start of a job behind a dependent, or (PostgreSQL,
// a check deferred to the end of the transaction) the commit itself.
TEST_P(DequeueClaimSuite, ATakeThatFailsPartWayReportsOnlyWhatItCommitted) {
    enum class Refused { Claims, DependentStart, Commit };
    const auto refuse = [&](Refused what, const std::string& dependent) {
        const std::string table = what == Refused::DependentStart ? "jobs" : "execution_claims";
        const std::string when = what == Refused::DependentStart ? "NEW.id = '" + dependent + "' AND NEW.status = 1" : "1 = 1";
        if (is_pg()) {
            sql("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'refused'; END$$");
            sql(what == Refused::Commit
                    ? "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON execution_claims DEFERRABLE INITIALLY DEFERRED "
                      "FOR EACH ROW EXECUTE FUNCTION refuse()"
                    : "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON " + table + " FOR EACH ROW WHEN (" + when +
                          ") EXECUTE FUNCTION refuse()");
        } else {
            for (const char* event : {"INSERT", "UPDATE"})
                sql(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON {1} WHEN {2} BEGIN SELECT RAISE(ABORT, "
                                "'refused'); END",
                                event, table, when));
        }
    };
    const auto allow = [&] {
        if (is_pg()) {
            sql("DROP TRIGGER IF EXISTS refuse ON jobs");
            sql("DROP TRIGGER IF EXISTS refuse ON execution_claims");
        } else {
            sql("DROP TRIGGER IF EXISTS refuse_INSERT");
            sql("DROP TRIGGER IF EXISTS refuse_UPDATE");
        }
    };
    const Job done = completed_prerequisite();
    for (const Refused what : {Refused::Claims, Refused::DependentStart, Refused::Commit}) {
        if (what == Refused::Commit && !is_pg()) continue;
        SCOPED_TRACE(static_cast<int>(what));
        sql("DELETE FROM execution_claims");
        sql("DELETE FROM jobs WHERE queue = 'q'");
        Job plain = put_in_q(3);
        Job dependent = put_in_q(2, {done.id});
        refuse(what, dependent.id);

        auto batch = store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 2, {}, "w");
        std::vector<std::string> taken;
        if (batch) {
            ASSERT_EQ(batch->epochs.size(), batch->jobs.size());
            for (std::size_t i = 0; i < batch->jobs.size(); ++i) {
                const std::string& id = batch->jobs[i].id;
                taken.push_back(id);
                ASSERT_TRUE(batch->epochs[i]);
                EXPECT_EQ(find(id)->status, JobStatus::Running);
                EXPECT_EQ(scalar("SELECT epoch FROM execution_claims WHERE worker_id = 'w' AND job_id = '" + id + "'"),
                          *batch->epochs[i]);
            }
            EXPECT_EQ(taken.size(), 1u) << "a take that succeeds took what was let through, and only that";
        }
        for (const Job& job : {plain, dependent}) {
            if (std::ranges::find(taken, job.id) != taken.end()) continue;
            EXPECT_EQ(find(job.id)->status, JobStatus::Pending) << job.id;
            EXPECT_EQ(count("execution_claims", "job_id = '" + job.id + "'"), 0) << job.id;
        }

        allow();
        auto rest = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 2, {}, "w"));
        EXPECT_EQ(rest.jobs.size() + taken.size(), 2u) << "the store takes again once the writes are let through";
    }
}

TEST_P(DequeueClaimSuite, NamespacesAtDequeue) {
    Job plain = put(job_in("q"));
    Job tenant = put(job_in("q", 0, "t"));
    EXPECT_EQ(take("q", now_ms(), "t")->id, tenant.id);
    EXPECT_FALSE(take("q", now_ms(), "t"));
    EXPECT_EQ(take("q", now_ms())->id, plain.id);
}

TEST_P(DequeueClaimSuite, ADependentWaitsForItsPrerequisite) {
    Job a = put(job_in("a"));
    NewJob bj = job_in("b");
    bj.depends_on = {a.id};
    Job b = put(bj);
    ASSERT_TRUE(take("a", now_ms()));
    EXPECT_FALSE(take("b", now_ms())) << "a Running prerequisite keeps it waiting";
    completed(a.id);
    EXPECT_EQ(take("b", now_ms())->id, b.id);

    // A prerequisite purged from both tables counts as met.
    Job c = put(job_in("c"));
    NewJob dj = job_in("d");
    dj.depends_on = {c.id};
    Job d = put(dj);
    sql("DELETE FROM jobs WHERE id = '" + c.id + "'");
    EXPECT_EQ(take("d", now_ms())->id, d.id);
}

// Jobs waiting on prerequisites never hide a runnable job from the dequeue, however many of them
// come first in dispatch order.
TEST_P(DequeueClaimSuite, PrerequisiteBehindItsOwnDependentsIsTaken) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single");
        sql("DELETE FROM jobs");
        sql("DELETE FROM job_dependencies");
        Job prerequisite = put(job_in("q"));
        NewJob blocked = job_in("q");
        blocked.priority = 9;
        blocked.depends_on = {prerequisite.id};
        ok(store->enqueue_batch(std::vector<NewJob>(150, blocked)));  // more than any candidate window
        const auto taken = [&](std::uint64_t max) {
            if (batch) return take_batch({"q"}, max);
            auto job = take("q", now_ms());
            return job ? std::vector<std::string>{job->id} : std::vector<std::string>{};
        };
        EXPECT_EQ(taken(1), std::vector<std::string>{prerequisite.id});
        EXPECT_TRUE(taken(5).empty()) << "nothing else is runnable while the prerequisite runs";
        EXPECT_EQ(count("jobs", "status = 0"), 150);
    }
}

TEST_P(DequeueClaimSuite, BatchFillsFromRunnableJobsPastTheWindow) {
    // A prerequisite that completed unblocks its dependent; one still running blocks 450 jobs, more
    // than the largest batch window.
    Job done = put(job_in("other"));
    Job running = put(job_in("other"));
    ASSERT_EQ(take_batch({"other"}, 2).size(), 2u);
    completed(done.id);

    NewJob blocked = job_in("q");
    blocked.priority = 9;
    blocked.depends_on = {running.id};
    ok(store->enqueue_batch(std::vector<NewJob>(450, blocked)));
    NewJob j = job_in("q");
    j.priority = 1;
    Job free = put(j);
    j.priority = 2;
    j.depends_on = {done.id};
    Job unblocked = put(j);
    Job later = put(job_in("q"));

    EXPECT_EQ(take_batch({"q"}, 2), (std::vector<std::string>{unblocked.id, free.id})) << "in dispatch order";
    EXPECT_EQ(take("q", now_ms())->id, later.id);
    EXPECT_TRUE(take_batch({"q"}, 100).empty());
    EXPECT_EQ(count("jobs", "status = 0"), 450);
}

// Jobs that share one priority and due time (as an enqueue_batch writes them) go out by id, whatever
// order they were written in and whatever else holds smaller ids: running jobs of the group, another
// queue's jobs, a namespace's jobs in the same queue; few of those (the take may read the group from the
// table's head) or many (it may not). An expired member is ended on the way.
TEST_P(DequeueClaimSuite, AGroupSharingOneTimeGoesOutByIdWhateverHoldsTheSmallerIds) {
    const std::int64_t t = now_ms() - 1'000;
    for (int others : {8, 600}) {
        SCOPED_TRACE(others);
        sql("DELETE FROM execution_claims");
        sql("DELETE FROM jobs");
        sql("DELETE FROM archived_jobs");
        NewJob member = job_in("q", t);
        member.priority = 3;
        ok(store->enqueue_batch(std::vector<NewJob>(400, member)));
        // Ids re-keyed against the order the rows were written in: the last written holds the smallest.
        auto written = sql("SELECT id FROM jobs ORDER BY id");
        for (std::size_t i = 0; i < written.size(); ++i)
            sql(fmt::format("UPDATE jobs SET id = 'g{:04}' WHERE id = '{}'", written.size() - i,
                            std::get<std::string>(written[i].values.at(0))));
        // Smaller ids held by the others, written after the group.
        NewJob other = job_in("other", t);
        NewJob namespaced = job_in("q", t, "n");
        namespaced.priority = 3;
        ok(store->enqueue_batch(std::vector<NewJob>(static_cast<std::size_t>(others), other)));
        ok(store->enqueue_batch(std::vector<NewJob>(static_cast<std::size_t>(others), namespaced)));
        sql("UPDATE jobs SET id = 'a' || id WHERE queue = 'other'");
        sql("UPDATE jobs SET id = 'f' || id WHERE namespace = 'n'");
        sql("UPDATE jobs SET expires_at = 1 WHERE id = 'g0030'");
        // The group's first ids running.
        EXPECT_EQ(take_batch({"q"}, 5), (std::vector<std::string>{"g0001", "g0002", "g0003", "g0004", "g0005"}));

        std::vector<std::string> out;
        for (std::uint64_t want = 1; out.size() < 394; want = want % 30 + 7) {
            auto batch = take_batch({"q"}, want);
            ASSERT_FALSE(batch.empty()) << out.size();
            out.insert(out.end(), batch.begin(), batch.end());
        }
        std::vector<std::string> expected;
        for (int i = 6; i <= 400; ++i)
            if (i != 30) expected.push_back(fmt::format("g{:04}", i));
        EXPECT_EQ(out, expected);
        EXPECT_EQ(find("g0030")->status, JobStatus::Cancelled);
        EXPECT_TRUE(take_batch({"q"}, 5).empty()) << "the namespace's jobs stay for their namespace";
        // The namespace's own group, by id, once nothing else holds smaller ids.
        sql("DELETE FROM jobs WHERE queue = 'other'");
        std::vector<std::string> in_n;
        for (const auto& row : sql("SELECT id FROM jobs WHERE namespace = 'n' ORDER BY id"))
            in_n.push_back(std::get<std::string>(row.values.at(0)));
        std::vector<std::string> taken_in_n;
        while (taken_in_n.size() < in_n.size()) {
            auto batch = ok(store->dequeue_batch({"q"}, now_ms(), std::string("n"), 3, {}));
            ASSERT_FALSE(batch.empty()) << taken_in_n.size();
            for (const auto& job : batch) taken_in_n.push_back(job.id);
        }
        EXPECT_EQ(taken_in_n, in_n);
    }
}

TEST_P(DequeueClaimSuite, AJobClaimedTwiceGetsOneEpoch) {
    Job a = put(job_in("q"));
    Job b = put(job_in("q"));
    auto epoch = ok(store->claim_execution(a.id, "w1"));
    ASSERT_TRUE(epoch);
    EXPECT_GE(*epoch, 0);
    EXPECT_FALSE(ok(store->claim_execution(a.id, "w2")));
    auto batch = ok(store->claim_execution_batch({b.id, a.id, "c", b.id}, "w1"));
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_TRUE(batch[0]);
    EXPECT_FALSE(batch[1]) << "already claimed";
    EXPECT_TRUE(batch[2]) << "the job itself is not looked at";
    EXPECT_FALSE(batch[3]) << "an id given twice is claimed once";
    EXPECT_EQ(scalar("SELECT epoch FROM execution_claims WHERE job_id = '" + b.id + "'"), *batch[0]);
    EXPECT_EQ(count("execution_claims", "worker_id = 'w1' AND job_id = '" + a.id + "'"), 1);
    EXPECT_TRUE(ok(store->claim_execution_batch({}, "w1")).empty());

    auto moved = ok(store->reclaim_execution(a.id, "w1", "w3"));
    ASSERT_TRUE(moved);
    EXPECT_NE(*moved, *epoch);
    EXPECT_EQ(scalar("SELECT epoch FROM execution_claims WHERE job_id = '" + a.id + "' AND worker_id = 'w3'"), *moved);
    EXPECT_FALSE(ok(store->reclaim_execution(a.id, "w1", "w4"))) << "w1 no longer holds it";

    ok(store->clear_execution_claim(a.id, "other-tenant"));
    EXPECT_EQ(count("execution_claims", "job_id = '" + a.id + "'"), 1) << "another namespace's job is left alone";
    ok(store->clear_execution_claim(a.id, std::nullopt));
    ok(store->clear_execution_claim(a.id, std::nullopt));
    EXPECT_EQ(count("execution_claims", "job_id = '" + a.id + "'"), 0);
}

// The poll tick's step on every store: jobs taken and claimed for the owner together, queue by queue.
class TakeAndClaimSuite : public StoreSuite {};
KESTRO_ON_EVERY_STORE(TakeAndClaimSuite);

TEST_P(TakeAndClaimSuite, JobsAreTakenAndClaimedTogether) {
    const std::int64_t t = now_ms() - 1'000;
    std::vector<Job> q;
    for (int i = 0; i < 3; ++i) q.push_back(ok(store->enqueue(job_in("q", t + i))));
    Job r = ok(store->enqueue(job_in("r", t)));
    ASSERT_TRUE(ok(store->claim_execution(q[1].id, "other")));  // a stale claim left on a Pending job

    // Exactly as many as there are: the last queue gets what the first left of the limit.
    auto batch = ok(store->dequeue_claim_batch({"q", "r"}, now_ms(), std::nullopt, 4, {}, "w"));
    ASSERT_EQ(batch.jobs.size(), 4u);
    ASSERT_EQ(batch.epochs.size(), 4u);
    EXPECT_FALSE(batch.claim_error);
    const std::vector<std::string> order{q[0].id, q[1].id, q[2].id, r.id};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(batch.jobs[i].id, order[i]);
        EXPECT_EQ(batch.jobs[i].status, JobStatus::Running);
    }
    EXPECT_FALSE(batch.epochs[1]) << "the other claim keeps the job";
    for (std::size_t i : {0u, 2u, 3u}) {
        ASSERT_TRUE(batch.epochs[i]) << i;
        EXPECT_FALSE(ok(store->check_fence(order[i], "w", 0, batch.epochs[i], std::nullopt))) << "held by w";
        EXPECT_TRUE(ok(store->check_fence(order[i], "x", 0, batch.epochs[i], std::nullopt))) << "not by x";
    }
    EXPECT_TRUE(ok(store->dequeue_claim_batch({"q", "r"}, now_ms(), std::nullopt, 10, {}, "w")).jobs.empty());

    for (int i = 0; i < 3; ++i) ok(store->enqueue(job_in("q", t)));
    auto two = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 2, {}, "w"));
    EXPECT_EQ(two.jobs.size(), 2u);
    EXPECT_EQ(two.epochs.size(), 2u);
}

// A worker's take leaves the jobs it passes over in the store, whatever their place, and takes the
// others in order behind them; a take without them takes them in their place. With and without a
// namespace (SQLite and PostgreSQL read those through other statements), single and batch takes.
TEST_P(TakeAndClaimSuite, TakesLeaveThePassedOverJobsInTheStore) {
    for (const Ns& ns : {Ns{}, Ns{"n"}}) {
        SCOPED_TRACE(ns.value_or("no namespace"));
        const std::int64_t t = now_ms() - 1'000;
        std::vector<std::string> q;
        for (int i = 0; i < 5; ++i) {
            NewJob j = job_in("q", t + i);
            j.namespace_ = ns;
            q.push_back(ok(store->enqueue(std::move(j))).id);
        }
        const std::vector<std::string> passed{q[0], q[2]};
        auto batch = ok(store->dequeue_claim_batch({"q"}, now_ms(), ns, 2, {}, "w", passed));
        std::vector<std::string> ids;
        for (const auto& job : batch.jobs) ids.push_back(job.id);
        EXPECT_EQ(ids, (std::vector<std::string>{q[1], q[3]}));
        auto single = ok(store->dequeue({"q"}, now_ms(), ns, {}, passed));
        ASSERT_TRUE(single);
        EXPECT_EQ(single->id, q[4]);
        EXPECT_FALSE(ok(store->dequeue({"q"}, now_ms(), ns, {}, passed)));
        for (const auto& id : passed) EXPECT_EQ(ok(store->get_job(id, ns))->status, JobStatus::Pending);
        ids.clear();
        for (const auto& job : ok(store->dequeue_claim_batch({"q"}, now_ms(), ns, 10, {}, "w")).jobs)
            ids.push_back(job.id);
        EXPECT_EQ(ids, passed);
    }
}

// The claim of a single take, written apart from it: only while the job is still Running under that
// take. A worker stopped between the two finds the job recovered by another (retried, maybe taken
// again) and writes nothing, so no claim outlives its attempt to keep the job's next take from running
// it; a claim the same owner left on the job before the take is replaced, another owner's is kept.
TEST_P(TakeAndClaimSuite, AClaimApartFromItsTakeIsWrittenOnlyUnderThatTake) {
    struct Case {
        std::string name;
        std::function<void(const std::string& id)> before_take;
        // What happens between the take and the claim.
        std::function<void(const Job& taken)> meanwhile;
        bool written;
        bool x_holds = false;  // not written: the claim "x" took still holds the job
    };
    const auto nothing = [](const auto&) {};
    std::optional<std::int64_t> others;  // the epoch of a claim "x" took
    const auto claimed_by_x = [&](const std::string& id) {
        others = ok(store->claim_execution(id, "x"));
        ASSERT_TRUE(others);
    };
    const auto recovered = [&](const Job& taken) {
        claimed_by_x(taken.id);
        ok(store->retry_job(taken.id, 0, EndingFence{.attempt = 0, .owner = "x", .epoch = others}, std::nullopt));
    };
    const Case cases[] = {
        {"still Running under the take", nothing, nothing, true},
        {"recovered: Pending again", nothing, recovered, false},
        {"recovered and taken again",
         nothing,
         [&](const Job& taken) {
             recovered(taken);
             auto again = ok(store->dequeue({"q"}, *taken.started_at + 5, std::nullopt, {}));
             ASSERT_TRUE(again && again->id == taken.id && again->retry_count == 1);
         },
         false},
        {"claimed by another worker's recovery", nothing, [&](const Job& taken) { claimed_by_x(taken.id); }, false,
         true},
        {"its owner's claim from before the take",
         [&](const std::string& id) { ASSERT_TRUE(ok(store->claim_execution(id, "w"))); }, nothing, true},
        {"another owner's claim from before the take", claimed_by_x, nothing, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string id = ok(store->enqueue(job_in("q"))).id;
        tc.before_take(id);
        auto taken = ok(store->dequeue({"q"}, now_ms(), std::nullopt, {}));
        ASSERT_TRUE(taken && taken->id == id);
        tc.meanwhile(*taken);
        const Job before = *ok(store->get_job(id, std::nullopt));
        auto epoch = ok(store->claim_taken(*taken, "w"));
        EXPECT_EQ(epoch.has_value(), tc.written);
        const Job after = *ok(store->get_job(id, std::nullopt));
        EXPECT_EQ(after.status, before.status);
        EXPECT_EQ(after.retry_count, before.retry_count);
        if (tc.written)
            EXPECT_FALSE(ok(store->check_fence(id, "w", 0, epoch, std::nullopt))) << "w's claim holds the job";
        else if (tc.x_holds)
            EXPECT_FALSE(ok(store->check_fence(id, "x", 0, others, std::nullopt))) << "x's claim still holds it";
        else
            EXPECT_TRUE(ok(store->claim_execution(id, "probe"))) << "no claim left on the job";
        ok(store->cancel_job(id, std::nullopt));
        ok(store->clear_execution_claim(id, std::nullopt));
    }
}

// A job taken and claimed by "w" and not started goes back to Pending with its claim, in one write,
// only while w's claim at the epoch it took still holds the job. After a takeover the hand-back
// writes nothing and says so: the job stays as the other dispatch holds it.
TEST_P(TakeAndClaimSuite, HandBackOnlyWhileTheClaimIsStillTheOwners) {
    struct Taken {
        std::string id;
        std::int64_t epoch;
    };
    const auto take_one = [&](const std::string& owner) {
        auto batch = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 1, {}, owner));
        EXPECT_EQ(batch.jobs.size(), 1u);
        EXPECT_TRUE(!batch.epochs.empty() && batch.epochs[0]);
        return Taken{batch.jobs.at(0).id, batch.epochs.at(0).value_or(-1)};
    };
    const std::int64_t at = now_ms() + 60'000;

    struct Case {
        std::string name;
        // Moves the job of w's dispatch on; returns the namespace the hand-back is asked in.
        std::function<std::optional<std::string>(const Taken&)> meanwhile;
        bool handed_back;
        bool pass_epoch = true;  // false: the fence names the owner only
    };
    // The claim of w's dispatch moved to `owner` under a fresh epoch.
    const auto reclaimed_by = [&](std::string owner) {
        return [&, owner](const Taken& t) -> std::optional<std::string> {
            EXPECT_TRUE(ok(store->reclaim_execution(t.id, "w", owner)));
            return std::nullopt;
        };
    };
    const Case cases[] = {
        {"still w's", [](const Taken&) { return std::nullopt; }, true},
        {"still w's, epoch not known", [](const Taken&) { return std::nullopt; }, true, false},
        {"taken over by another worker", reclaimed_by("x"), false},
        {"taken over by another worker, epoch not known", reclaimed_by("x"), false, false},
        {"claimed again by w under a newer epoch", reclaimed_by("w"), false},
        {"retried and taken by another worker",
         [&](const Taken& t) {
             ok(store->retry_job(t.id, 0, EndingFence{.attempt = 0, .owner = "w", .epoch = t.epoch}, std::nullopt));
             EXPECT_EQ(take_one("y").id, t.id);
             return std::nullopt;
         },
         false},
        {"already handed back",
         [&](const Taken& t) {
             EXPECT_TRUE(ok(store->hand_back_job(t.id, at + 1, EndingFence{.attempt = 0, .owner = "w"}, std::nullopt)));
             return std::nullopt;
         },
         false},
        {"asked in another namespace", [](const Taken&) { return std::optional<std::string>("other"); }, false},
        {"handed back and taken again by another worker, same attempt",
         [&](const Taken& t) {
             EXPECT_TRUE(ok(store->hand_back_job(t.id, 0, EndingFence{.attempt = 0, .owner = "w"}, std::nullopt)));
             EXPECT_EQ(take_one("y").id, t.id);
             return std::nullopt;
         },
         false},
        {"claim forgotten while the job still runs",
         [&](const Taken& t) {
             ok(store->clear_execution_claim(t.id, std::nullopt));
             return std::nullopt;
         },
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ok(store->enqueue(job_in("q")));
        const Taken t = take_one("w");
        const auto ns = tc.meanwhile(t);
        const Job before = *ok(store->get_job(t.id, std::nullopt));
        const EndingFence fence{.attempt = 0, .owner = "w", .epoch = tc.pass_epoch ? std::optional(t.epoch) : std::nullopt};
        EXPECT_EQ(ok(store->hand_back_job(t.id, at, fence, ns)), tc.handed_back);
        const Job after = *ok(store->get_job(t.id, std::nullopt));
        if (tc.handed_back) {
            EXPECT_EQ(after.status, JobStatus::Pending);
            EXPECT_EQ(after.scheduled_at, at);
            EXPECT_EQ(after.retry_count, 0);
            EXPECT_FALSE(after.started_at);
            EXPECT_TRUE(ok(store->claim_execution(t.id, "probe"))) << "the claim went with the hand-back";
        } else {
            EXPECT_EQ(after.status, before.status);
            EXPECT_EQ(after.scheduled_at, before.scheduled_at);
            EXPECT_EQ(after.retry_count, before.retry_count);
            EXPECT_EQ(after.started_at, before.started_at);
            if (after.status == JobStatus::Running) {
                EXPECT_FALSE(ok(store->claim_execution(t.id, "probe"))) << "the other dispatch keeps its claim";
            }
        }
        ok(store->purge_queue("q", std::nullopt));
    }
    EXPECT_FALSE(ok(store->hand_back_job("no-such-job", at, EndingFence{.attempt = 0, .owner = "w"}, std::nullopt)));
}

// Several hand-backs in one call: each entry is judged by its own fence, in order, and one whose fence
// fails (or whose job is gone) leaves the others going back.
TEST_P(TakeAndClaimSuite, HandBackOfSeveralJudgesEachOnItsOwn) {
    for (int i = 0; i < 3; ++i) ok(store->enqueue(job_in("q")));
    auto taken = ok(store->dequeue_claim_batch({"q"}, now_ms(), std::nullopt, 3, {}, "w"));
    ASSERT_EQ(taken.jobs.size(), 3u);
    const auto& jobs = taken.jobs;
    EXPECT_TRUE(ok(store->reclaim_execution(jobs[1].id, "w", "x")));  // the second is another worker's now
    const std::int64_t at = now_ms() + 60'000;
    const std::vector<JobHandBack> backs{
        {jobs[0].id, at, EndingFence{.attempt = 0, .owner = "w", .epoch = taken.epochs[0]}},
        {jobs[1].id, at, EndingFence{.attempt = 0, .owner = "w", .epoch = taken.epochs[1]}},
        {"no-such-job", at, EndingFence{.attempt = 0, .owner = "w"}},
        {jobs[2].id, at + 1, EndingFence{.attempt = 0, .owner = "w"}},
    };
    EXPECT_EQ(ok(store->hand_back_jobs(backs, std::nullopt)), (std::vector<bool>{true, false, false, true}));
    for (const auto& [job, back_at] : {std::pair{jobs[0], at}, std::pair{jobs[2], at + 1}}) {
        const Job after = *ok(store->get_job(job.id, std::nullopt));
        EXPECT_EQ(after.status, JobStatus::Pending) << job.id;
        EXPECT_EQ(after.scheduled_at, back_at) << job.id;
        EXPECT_TRUE(ok(store->claim_execution(job.id, "probe"))) << "the claim went with the hand-back";
    }
    EXPECT_EQ(ok(store->get_job(jobs[1].id, std::nullopt))->status, JobStatus::Running);
    EXPECT_FALSE(ok(store->claim_execution(jobs[1].id, "probe"))) << "the other worker keeps its claim";
    EXPECT_TRUE(ok(store->hand_back_jobs({}, std::nullopt)).empty());
}

TEST_P(DequeueClaimSuite, ManyClaimsInOneBatch) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6000; ++i) ids.push_back("job-" + std::to_string(i));
    ASSERT_TRUE(ok(store->claim_execution("job-5999", "first")));
    auto epochs = ok(store->claim_execution_batch(ids, "w"));
    ASSERT_EQ(epochs.size(), ids.size());
    EXPECT_EQ(std::count_if(epochs.begin(), epochs.end(), [](const auto& e) { return e.has_value(); }), 5999);
    EXPECT_FALSE(epochs.back());
    EXPECT_EQ(count("execution_claims", "worker_id = 'w'"), 5999);
}

TEST_P(DequeueClaimSuite, RescheduleHandsTheJobBackAndKeepsTheClaim) {
    Job job = put(job_in("q"));
    ASSERT_TRUE(take("q", now_ms()));
    ASSERT_TRUE(ok(store->claim_execution(job.id, "w")));
    const std::int64_t at = now_ms() + 60'000;
    ok(store->reschedule_job(job.id, at, std::nullopt));
    auto back = find(job.id);
    EXPECT_EQ(back->status, JobStatus::Pending);
    EXPECT_EQ(back->scheduled_at, at);
    EXPECT_FALSE(back->started_at);
    EXPECT_EQ(count("execution_claims", "job_id = '" + job.id + "'"), 1);

    for (const auto& [id, ns] : {std::pair<std::string, Ns>{"no-such-job", std::nullopt}, {job.id, "other-tenant"}}) {
        auto missing = store->reschedule_job(id, at, ns);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().is<QueueError::JobNotFound>()) << missing.error().message();
    }
}

TEST_P(DequeueClaimSuite, FenceTable) {
    Job plain = put(job_in("q"));
    Job tenant = put(job_in("t", 0, "ns"));
    Job unclaimed = put(job_in("u"));
    Job pending = put(job_in("p", now_ms() + 60'000));
    ASSERT_TRUE(take("q", now_ms()));
    ASSERT_TRUE(take("t", now_ms(), "ns"));
    ASSERT_TRUE(take("u", now_ms()));
    const auto epoch = *ok(store->claim_execution(plain.id, "w"));
    ok(store->claim_execution(tenant.id, "w"));

    struct Case {
        std::string name;
        std::string id;
        std::string owner;
        std::int32_t attempt;
        std::optional<std::int64_t> epoch;
        Ns ns;
        bool superseded;
    };
    const Case cases[] = {
        {"current", plain.id, "w", 0, epoch, std::nullopt, false},
        {"no epoch given", plain.id, "w", 0, std::nullopt, std::nullopt, false},
        {"other owner", plain.id, "x", 0, epoch, std::nullopt, true},
        {"other epoch", plain.id, "w", 0, epoch + 1, std::nullopt, true},
        {"other attempt", plain.id, "w", 1, epoch, std::nullopt, true},
        {"not running", pending.id, "w", 0, std::nullopt, std::nullopt, true},
        {"gone", "missing", "w", 0, std::nullopt, std::nullopt, true},
        {"no claim row", unclaimed.id, "w", 0, 7, std::nullopt, false},
        {"namespace ignored without one", tenant.id, "w", 0, std::nullopt, std::nullopt, false},
        {"job without the given namespace", plain.id, "w", 0, epoch, "ns", true},
        {"namespace matches", tenant.id, "w", 0, std::nullopt, "ns", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(ok(store->check_fence(tc.id, tc.owner, tc.attempt, tc.epoch, tc.ns)), tc.superseded);
    }
    EXPECT_EQ(count("execution_claims", "job_id = '" + unclaimed.id + "'"), 0);  // the fence never writes
}

// The recovery searches: time-outs, orphans of dead owners, Running jobs with no claim, and Running
// jobs claimed by an earlier life of the same owner; and the claim purge.
class RecoverySuite : public DequeueClaimSuite {
protected:
    // A Running job of queue "q" in `ns` that started at `started_at`.
    Job running(Ns ns, std::int64_t started_at) {
        Job job = put(job_in("q", 0, ns));
        auto taken = take("q", now_ms(), ns);
        EXPECT_TRUE(taken && taken->id == job.id);
        sql("UPDATE jobs SET started_at = " + std::to_string(started_at) + " WHERE id = '" + job.id + "'");
        return job;
    }
    void claim(const Job& job, const std::string& owner, std::int64_t claimed_at) {
        ASSERT_TRUE(ok(store->claim_execution(job.id, owner)));
        sql("UPDATE execution_claims SET claimed_at = " + std::to_string(claimed_at) + " WHERE job_id = '" + job.id +
            "'");
    }
};
KESTRO_ON_STORES(RecoverySuite, Sqlite, Postgres);

TEST_P(RecoverySuite, TimedOutAndOrphanedJobs) {
    NewJob quick = job_in("q");
    quick.timeout_ms = 1;
    NewJob unlimited = job_in("q");
    unlimited.timeout_ms = 0;
    NewJob huge = job_in("q");
    huge.timeout_ms = INT64_MAX;
    Job a = put(quick);
    put(unlimited);
    put(huge);
    auto taken = ok(store->dequeue_batch({"q"}, 1000, std::nullopt, 3, {}));
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_TRUE(ok(store->timed_out_jobs(1001, std::nullopt)).empty()) << "started_at + timeout_ms is not yet past";
    auto timed_out = ok(store->timed_out_jobs(5000, std::nullopt));
    ASSERT_EQ(timed_out.size(), 1u) << "no time limit means no deadline";
    EXPECT_EQ(timed_out[0].job.id, a.id);
    EXPECT_TRUE(timed_out[0].job.payload.empty());

    ok(store->claim_execution(taken[0].id, "dead-worker"));
    ok(store->claim_execution(taken[1].id, "me"));
    EXPECT_TRUE(ok(store->orphaned_jobs({}, 0, std::nullopt)).empty()) << "no live owner is never trusted";
    auto orphans = ok(store->orphaned_jobs({"me"}, 0, std::nullopt));
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].job.id, taken[0].id);
    EXPECT_EQ(orphans[0].owner, "dead-worker");
    EXPECT_TRUE(ok(store->orphaned_jobs({"me"}, 0, "ns")).empty());

    EXPECT_EQ(ok(store->purge_execution_claims(0)), 0u);
    // Both claimed jobs are Running: however old, their claims stay, or no orphan search would find them.
    EXPECT_EQ(ok(store->purge_execution_claims(now_ms() + 1)), 0u);
    ok(store->reschedule_job(taken[1].id, now_ms(), std::nullopt));
    EXPECT_EQ(ok(store->purge_execution_claims(now_ms() + 1)), 1u);  // the Pending job's claim goes
    EXPECT_EQ(count("execution_claims"), 1);
    EXPECT_EQ(ok(store->orphaned_jobs({"me"}, 0, std::nullopt)).size(), 1u);
    ok(store->acquire_lock("l", "x", 10));
    auto info = *ok(store->get_lock_info("l"));
    EXPECT_EQ(ok(store->reap_expired_locks(info.expires_at - 1)), 0u);
    EXPECT_EQ(ok(store->reap_expired_locks(info.expires_at)), 1u);
}

TEST_P(RecoverySuite, UnclaimedRunningJobsStartedBeforeTheCutoff) {
    Job old_unclaimed = running(std::nullopt, 1000);
    Job at_cutoff = running(std::nullopt, 2000);
    Job namespaced = running("tenant", 1000);
    Job claimed = running(std::nullopt, 1000);
    claim(claimed, "w", 1000);
    Job pending = running(std::nullopt, 1000);
    ok(store->reschedule_job(pending.id, now_ms() + 60'000, std::nullopt));
    sql("UPDATE jobs SET started_at = 1000 WHERE id = '" + pending.id + "'");

    EXPECT_EQ(sorted_ids(ok(store->unclaimed_running_jobs(2000, std::nullopt))),
              sorted_ids({old_unclaimed, namespaced}));  // no namespace: every namespace
    EXPECT_EQ(sorted_ids(ok(store->unclaimed_running_jobs(2000, "tenant"))), sorted_ids({namespaced}));
    EXPECT_EQ(sorted_ids(ok(store->unclaimed_running_jobs(2001, std::nullopt))),
              sorted_ids({old_unclaimed, at_cutoff, namespaced}));
}

TEST_P(RecoverySuite, RunningJobsClaimedByAnOwnerBeforeAnInstant) {
    Job earlier = running(std::nullopt, 1000);
    claim(earlier, "w", 1000);
    Job at_start = running(std::nullopt, 1000);
    claim(at_start, "w", 2000);
    Job other_owner = running(std::nullopt, 1000);
    claim(other_owner, "v", 1000);
    Job namespaced = running("tenant", 1000);
    claim(namespaced, "w", 1000);
    // A Pending job keeps a stale claim of the owner: it is not running, so it is not recovered.
    Job handed_back = running(std::nullopt, 1000);
    claim(handed_back, "w", 1000);
    ok(store->reschedule_job(handed_back.id, now_ms() + 60'000, std::nullopt));

    EXPECT_EQ(held_ids(ok(store->running_jobs_claimed_before("w", 2000, std::nullopt))),
              sorted_ids({earlier, namespaced}));
    EXPECT_EQ(held_ids(ok(store->running_jobs_claimed_before("w", 2000, "tenant"))), sorted_ids({namespaced}));
    EXPECT_EQ(held_ids(ok(store->running_jobs_claimed_before("w", 2001, std::nullopt))),
              sorted_ids({earlier, at_start, namespaced}));
}

}  // namespace
}  // namespace kestro::test
