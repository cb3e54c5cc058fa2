// The searches for Running jobs that no live dispatch holds: no claim at all, or a claim of an
// earlier process under the same owner.
#include <algorithm>

#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

using Ns = std::optional<std::string>;

class ClaimRecoveryTest : public StoreTest {
protected:
    // A Running job of queue "q" in `ns` that started at `started_at`.
    Job running(Ns ns, std::int64_t started_at) {
        NewJob j;
        j.task_name = "task";
        j.queue = "q";
        j.timeout_ms = 60'000;
        j.namespace_ = ns;
        Job job = ok(facade->enqueue(j));
        auto taken = ok(facade->dequeue({"q"}, now_ms(), ns, {}));
        EXPECT_TRUE(taken && taken->id == job.id);
        sql("UPDATE jobs SET started_at = " + std::to_string(started_at) + " WHERE id = '" + job.id + "'");
        return job;
    }
    void claim(const Job& job, const std::string& owner, std::int64_t claimed_at) {
        ASSERT_TRUE(ok(facade->claim_execution(job.id, owner)));
        sql("UPDATE execution_claims SET claimed_at = " + std::to_string(claimed_at) + " WHERE job_id = '" + job.id +
            "'");
    }
    static std::vector<std::string> ids(const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.id);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ClaimRecoveryTest, UnclaimedRunningJobsStartedBeforeTheCutoff) {
    Job old_unclaimed = running(std::nullopt, 1000);
    Job at_cutoff = running(std::nullopt, 2000);
    Job namespaced = running("tenant", 1000);
    Job claimed = running(std::nullopt, 1000);
    claim(claimed, "w", 1000);
    Job pending = running(std::nullopt, 1000);
    ok(facade->reschedule_job(pending.id, now_ms() + 60'000, std::nullopt));
    sql("UPDATE jobs SET started_at = 1000 WHERE id = '" + pending.id + "'");

    EXPECT_EQ(ids(ok(facade->unclaimed_running_jobs(2000, std::nullopt))),
              ids({old_unclaimed, namespaced}));  // no namespace: every namespace
    EXPECT_EQ(ids(ok(facade->unclaimed_running_jobs(2000, "tenant"))), ids({namespaced}));
    EXPECT_EQ(ids(ok(facade->unclaimed_running_jobs(2001, std::nullopt))), ids({old_unclaimed, at_cutoff, namespaced}));
}

TEST_F(ClaimRecoveryTest, RunningJobsClaimedByAnOwnerBeforeAnInstant) {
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
    ok(facade->reschedule_job(handed_back.id, now_ms() + 60'000, std::nullopt));

    EXPECT_EQ(ids(ok(facade->running_jobs_claimed_before("w", 2000, std::nullopt))), ids({earlier, namespaced}));
    EXPECT_EQ(ids(ok(facade->running_jobs_claimed_before("w", 2000, "tenant"))), ids({namespaced}));
    EXPECT_EQ(ids(ok(facade->running_jobs_claimed_before("w", 2001, std::nullopt))),
              ids({earlier, at_start, namespaced}));
}

}  // namespace
}  // namespace kestro::test
