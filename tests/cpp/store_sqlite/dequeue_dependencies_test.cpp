// Jobs waiting on prerequisites must never hide a runnable job from the dequeue, however many of
// them come first in dispatch order.
#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

NewJob job_in(const std::string& queue, std::int32_t priority, std::vector<std::string> depends_on = {}) {
    NewJob j;
    j.task_name = "task";
    j.queue = queue;
    j.payload = {7};
    j.priority = priority;
    j.timeout_ms = 60'000;
    j.depends_on = std::move(depends_on);
    return j;
}

class DequeueDependenciesTest : public StoreTest {
protected:
    // `n` Pending jobs of `queue` at a high priority, all waiting on `prerequisite`.
    void blocked(const std::string& queue, int n, const std::string& prerequisite) {
        ok(facade->enqueue_batch(std::vector<NewJob>(static_cast<std::size_t>(n), job_in(queue, 9, {prerequisite}))));
    }
    // The ids one dequeue takes: a single dequeue, or a batch of `max`.
    std::vector<std::string> take(bool batch, std::uint64_t max = 1) {
        std::vector<std::string> ids;
        if (batch) {
            for (const auto& job : ok(facade->dequeue_batch({"q"}, now_ms(), std::nullopt, max, {})))
                ids.push_back(job.id);
        } else if (auto job = ok(facade->dequeue({"q"}, now_ms(), std::nullopt, {}))) {
            ids.push_back(job->id);
        }
        return ids;
    }
    std::int64_t pending() { return scalar("SELECT COUNT(*) FROM jobs WHERE status = 0"); }
};

TEST_F(DequeueDependenciesTest, PrerequisiteBehindItsOwnDependentsIsTaken) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single");
        const std::string queue = "q";
        sql("DELETE FROM jobs");
        sql("DELETE FROM job_dependencies");
        Job prerequisite = ok(facade->enqueue(job_in(queue, 0)));
        blocked(queue, 150, prerequisite.id);  // more than any candidate window
        EXPECT_EQ(take(batch), std::vector<std::string>{prerequisite.id});
        EXPECT_EQ(pending(), 150);
        // Nothing else is runnable while the prerequisite runs.
        EXPECT_TRUE(take(batch, 5).empty());
        EXPECT_EQ(pending(), 150);
    }
}

TEST_F(DequeueDependenciesTest, BatchFillsFromRunnableJobsPastTheWindow) {
    // A prerequisite that completed unblocks its dependent; one still running blocks 450 jobs, more
    // than the largest batch window.
    Job done = ok(facade->enqueue(job_in("other", 0)));
    Job running = ok(facade->enqueue(job_in("other", 0)));
    ASSERT_TRUE(ok(facade->dequeue({"other"}, now_ms(), std::nullopt, {})));
    ASSERT_TRUE(ok(facade->dequeue({"other"}, now_ms(), std::nullopt, {})));
    ok(facade->complete_job(done.id, std::nullopt, EndingFence{}, std::nullopt));

    blocked("q", 450, running.id);
    Job free = ok(facade->enqueue(job_in("q", 1)));
    Job unblocked = ok(facade->enqueue(job_in("q", 2, {done.id})));
    Job later = ok(facade->enqueue(job_in("q", 0)));

    // In dispatch order, and the batch stops at its size.
    EXPECT_EQ(take(true, 2), (std::vector<std::string>{unblocked.id, free.id}));
    EXPECT_EQ(take(false), std::vector<std::string>{later.id});
    EXPECT_TRUE(take(true, 100).empty());
    EXPECT_EQ(pending(), 450);
}

}  // namespace
}  // namespace kestro::test
