// Dead letters on every store: the move (entry written, job archived as Dead, waiting dependents
// cancelled), a move of a job that already ended, retry, delete and purge by task.
#include "tests/cpp/store/store_fixture.hpp"

namespace kestro::test {
namespace {

using DeadLettersTest = StoreTest;

NewJob job_of(const std::string& task, std::vector<std::string> depends_on = {}) {
    NewJob j;
    j.task_name = task;
    j.queue = "q";
    j.payload = Bytes{7};
    j.depends_on = std::move(depends_on);
    return j;
}

TEST_P(DeadLettersTest, MoveRetryDeleteAndPurge) {
    Job failed = ok(facade->enqueue(job_of("boom")));
    Job waiting = ok(facade->enqueue(job_of("after", {failed.id})));
    ok(facade->move_to_dead_letter(failed, "it broke", std::nullopt, false));

    auto dead = ok(facade->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].original_job_id, failed.id);
    EXPECT_EQ(dead[0].error, "it broke");
    EXPECT_EQ(ok(facade->get_job(failed.id, std::nullopt))->status, JobStatus::Dead);
    auto dependent = *ok(facade->get_job(waiting.id, std::nullopt));
    EXPECT_EQ(dependent.status, JobStatus::Cancelled);
    EXPECT_EQ(dependent.error, "dependency failed: " + failed.id);

    // A job that already ended is not counted dead twice.
    ok(facade->move_to_dead_letter(failed, "again", std::nullopt, false));
    EXPECT_EQ(ok(facade->dead_letters(10, 0, std::nullopt)).size(), 1u);

    const std::string retried = ok(facade->retry_dead(dead[0].id, std::nullopt));
    auto again = *ok(facade->get_job(retried, std::nullopt));
    EXPECT_EQ(again.status, JobStatus::Pending);
    EXPECT_EQ(again.payload, Bytes{7});
    EXPECT_TRUE(ok(facade->dead_letters(10, 0, std::nullopt)).empty());
    EXPECT_TRUE(facade->retry_dead(dead[0].id, std::nullopt).error().is<QueueError::JobNotFound>());

    ok(facade->move_to_dead_letter(again, "twice", std::nullopt, false));
    Job other = ok(facade->enqueue(job_of("other")));
    ok(facade->move_to_dead_letter(other, "x", std::nullopt, false));
    EXPECT_FALSE(ok(facade->delete_dead("missing", std::nullopt)));
    EXPECT_EQ(ok(facade->dead_letters_by_task("boom", 10, 0, std::nullopt)).size(), 1u);
    EXPECT_EQ(ok(facade->purge_dead_by_task("boom", std::nullopt)), 1u);
    auto left = ok(facade->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(ok(facade->delete_dead(left[0].id, std::nullopt)));
}

KESTRO_ON_EVERY_STORE(DeadLettersTest);

}  // namespace
}  // namespace kestro::test
