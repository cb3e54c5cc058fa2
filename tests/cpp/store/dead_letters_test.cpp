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

// The entry keeps what a retry needs: the marker takes the metadata's place and the job's own metadata
// is kept beside it, the retry count and the origin come from the job's metadata, a shed entry is left
// out of the automatic retries.
TEST_P(DeadLettersTest, TheEntryKeepsWhatARetryNeeds) {
    NewJob j = job_of("boom");
    j.metadata = R"({"__dlq_retry_count":2,"__origin_job_id":"j0"})";
    j.notes = R"({"topic":"t","subscription":"s"})";
    const Job job = ok(store->enqueue(j));
    ok(store->move_to_dead_letter(job, "too many failures", std::string(R"({"codel":true})"), true));

    auto dead = ok(store->dead_letters(10, 0, std::nullopt));
    ASSERT_EQ(dead.size(), 1u);
    const DeadJobEntry& e = dead[0];
    EXPECT_EQ(e.original_job_id, job.id);
    EXPECT_EQ(e.error, "too many failures");
    EXPECT_EQ(e.metadata, R"({"codel":true})");
    EXPECT_EQ(e.dlq_retry_count, 2);
    EXPECT_EQ(e.origin_job_id, "j0");
    // The SQL stores also keep the delivery the job came from (Redis has no such fields).
    if (!is_redis()) {
        auto rows = sql("SELECT topic, subscription_name FROM dead_letter");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].values.at(0), sql::Value{std::string("t")});
        EXPECT_EQ(rows[0].values.at(1), sql::Value{std::string("s")});
    }
    EXPECT_EQ(ok(store->dlq_auto_retry_candidates(now_ms() + 1'000, 10, std::nullopt, {"q"}, 10)).size(), 0u)
        << "a shed entry is never retried automatically";

    // The retry rebuilds the job from the job's own metadata (kept aside), not from the marker.
    const auto retried = ok(store->get_job(ok(store->retry_dead(e.id, std::nullopt)), std::nullopt));
    EXPECT_EQ(retried->metadata, R"({"__dlq_retry_count":3,"__origin_job_id":"j0"})");
    EXPECT_EQ(retried->payload, Bytes{7});
}

KESTRO_ON_EVERY_STORE(DeadLettersTest);

}  // namespace
}  // namespace kestro::test
