// Listings, statistics and the archive purges on every store.
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

class ReadSuite : public StoreSuite {};
KESTRO_ON_EVERY_STORE(ReadSuite);

std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
}

TEST_P(ReadSuite, ListingsPagesAndCounts) {
    std::vector<Job> made;
    for (int i = 0; i < 5; ++i) {
        made.push_back(enqueue(i % 2 == 0 ? "even" : "odd"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct created_at
    }
    ok(store->complete_job(dequeue("odd")->id, std::nullopt, EndingFence{}, std::nullopt));

    auto all = ok(store->list_jobs(std::nullopt, std::nullopt, std::nullopt, 10, 0, std::nullopt));
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front().id, made.back().id) << "newest first";
    auto page = ok(store->list_jobs(std::nullopt, std::nullopt, std::nullopt, 2, 1, std::nullopt));
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{made[3].id, made[2].id}));
    EXPECT_TRUE(ok(store->list_jobs(std::nullopt, std::nullopt, std::nullopt, 2, 5, std::nullopt)).empty());
    EXPECT_EQ(ok(store->list_jobs(JobStatus::Complete, std::nullopt, std::nullopt, 10, 0, std::nullopt)).size(), 1u);
    EXPECT_EQ(ok(store->list_jobs(JobStatus::Pending, std::string("even"), std::nullopt, 10, 0, std::nullopt)).size(), 3u);

    // Keyset pages walk every job once.
    std::vector<std::string> walked;
    std::optional<KeysetCursor> cursor;
    while (true) {
        auto p = ok(store->list_jobs_after(std::nullopt, std::nullopt, std::nullopt, 2, cursor, std::nullopt));
        for (const auto& j : p) walked.push_back(j.id);
        if (p.size() < 2) break;
        cursor = KeysetCursor{p.back().created_at, p.back().id};
    }
    EXPECT_EQ(walked.size(), 5u);

    const QueueStats odd = ok(store->stats_by_queue("odd", std::nullopt));
    EXPECT_EQ(odd.pending, 1);
    EXPECT_EQ(odd.completed, 1);
    EXPECT_EQ(ok(store->count_pending_by_queue("even")), 3);
    auto by_queue = ok(store->stats_all_queues(std::nullopt));
    EXPECT_EQ(by_queue.size(), 2u);
    EXPECT_EQ(by_queue["even"].pending, 3);
}

// A document of megabytes: every byte value, a size that is no multiple of any read size, and a
// result as large, read back whole while the job is live and once it is archived.
TEST_P(ReadSuite, PayloadOfMegabytesReadsBackWhole) {
    Bytes payload(3 * 1024 * 1024 + 4099);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
    const Job made = ok(store->enqueue(NewJob{.task_name = "t", .queue = "q", .payload = payload}));
    auto live = ok(store->get_job(made.id, std::nullopt));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->payload, payload);
    ASSERT_EQ(dequeue()->id, made.id);
    Bytes result(payload.rbegin(), payload.rend());
    ok(store->complete_job(made.id, result, EndingFence{}, std::nullopt));
    auto done = ok(store->get_job(made.id, std::nullopt));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Complete);
    EXPECT_EQ(done->payload, payload);
    EXPECT_EQ(done->result, result);
}

TEST_P(ReadSuite, ArchiveListingAndPurge) {
    const Job a = enqueue();
    ok(store->complete_job(dequeue()->id, Bytes{1}, EndingFence{}, std::nullopt));
    auto archived = ok(store->list_archived(10, 0, std::nullopt));
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].id, a.id);
    EXPECT_TRUE(archived[0].payload.empty()) << "archive listings leave the payload out";
    EXPECT_FALSE(archived[0].result);
    EXPECT_EQ(ok(store->purge_completed(now_ms() - 60'000)), 0u);
    EXPECT_EQ(ok(store->purge_completed(now_ms() + 60'000)), 1u);
    EXPECT_FALSE(ok(store->get_job(a.id, std::nullopt)));
}

TEST_P(ReadSuite, NamespacesFilterLookups) {
    NewJob j{.task_name = "t", .queue = "q"};
    j.namespace_ = "a";
    const Job job = ok(store->enqueue(j));
    EXPECT_TRUE(ok(store->get_job(job.id, std::string("a"))));
    EXPECT_FALSE(ok(store->get_job(job.id, std::string("b"))));
    EXPECT_TRUE(ok(store->get_job(job.id, std::nullopt)));
    EXPECT_FALSE(ok(store->dequeue({"q"}, now_ms(), std::nullopt, {}))) << "a job of a namespace needs that namespace";
    EXPECT_TRUE(ok(store->dequeue({"q"}, now_ms(), std::string("a"), {})));
    EXPECT_EQ(ok(store->stats(std::string("b"))).running, 0);
    EXPECT_EQ(ok(store->stats(std::string("a"))).running, 1);
}

}  // namespace
}  // namespace kestro::test
