// Dead letters on every store: the move (entry written, job archived as Dead, waiting dependents
// cancelled), a move of a job that already ended, retry, delete and purge by task.
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

using DeadLettersTest = StoreSuite;

NewJob job_of(const std::string& task, std::vector<std::string> depends_on = {}) {
    NewJob j;
    j.task_name = task;
    j.queue = "q";
    j.payload = Bytes{7};
    j.depends_on = std::move(depends_on);
    return j;
}

TEST_P(DeadLettersTest, MoveRetryDeleteAndPurge) {
    Job failed = ok(store->enqueue(job_of("boom")));
    Job waiting = ok(store->enqueue(job_of("after", {failed.id})));
    ok(store->move_to_dead_letter(failed, "it broke", std::nullopt, false));

    auto dead = ok(store->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].original_job_id, failed.id);
    EXPECT_EQ(dead[0].error, "it broke");
    EXPECT_EQ(ok(store->get_job(failed.id, std::nullopt))->status, JobStatus::Dead);
    auto dependent = *ok(store->get_job(waiting.id, std::nullopt));
    EXPECT_EQ(dependent.status, JobStatus::Cancelled);
    EXPECT_EQ(dependent.error, "dependency failed: " + failed.id);

    // A job that already ended is not counted dead twice.
    ok(store->move_to_dead_letter(failed, "again", std::nullopt, false));
    EXPECT_EQ(ok(store->dead_letters(10, 0, std::nullopt)).size(), 1u);

    const std::string retried = ok(store->retry_dead(dead[0].id, std::nullopt));
    auto again = *ok(store->get_job(retried, std::nullopt));
    EXPECT_EQ(again.status, JobStatus::Pending);
    EXPECT_EQ(again.payload, Bytes{7});
    EXPECT_TRUE(ok(store->dead_letters(10, 0, std::nullopt)).empty());
    EXPECT_TRUE(store->retry_dead(dead[0].id, std::nullopt).error().is<QueueError::JobNotFound>());

    ok(store->move_to_dead_letter(again, "twice", std::nullopt, false));
    Job other = ok(store->enqueue(job_of("other")));
    ok(store->move_to_dead_letter(other, "x", std::nullopt, false));
    EXPECT_FALSE(ok(store->delete_dead("missing", std::nullopt)));
    EXPECT_EQ(ok(store->dead_letters_by_task("boom", 10, 0, std::nullopt)).size(), 1u);
    EXPECT_EQ(ok(store->purge_dead_by_task("boom", std::nullopt)), 1u);
    auto left = ok(store->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(ok(store->delete_dead(left[0].id, std::nullopt)));
}

KESTRO_ON_EVERY_STORE(DeadLettersTest);

}  // namespace
}  // namespace kestro::test
