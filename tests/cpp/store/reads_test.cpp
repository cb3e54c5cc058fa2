// Listings, statistics and the archive purges on every store.
#include <atomic>
#include <set>

#include <fmt/ranges.h>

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

// Counts within a namespace take the jobs of that one namespace, live and archived, and no other's:
// not a namespace that begins the same, not the empty one, not the jobs without a namespace. Each
// namespace gets a different number of jobs per status and queue; names with quotes, backslashes and
// characters beyond ASCII are read back as the store wrote them.
TEST_P(ReadSuite, CountsWithinANamespace) {
    struct Row {
        Namespace ns;
        int pending, running, completed, cancelled;  // in "q1", and one Pending job more in "q2" each
    };
    const std::vector<Row> rows{
        {"a", 2, 1, 1, 0},
        {"ab", 1, 2, 0, 1},
        {"", 3, 0, 2, 1},
        {"q\"uo\\te é ,\"namespace\":", 1, 1, 1, 1},
        {std::nullopt, 2, 2, 1, 0},
    };
    const Bytes result(3000, 7);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ns.value_or("(none)"));
        const int made = row.pending + row.running + row.completed + row.cancelled;
        for (int i = 0; i < made; ++i)
            ok(store->enqueue(NewJob{.task_name = "t", .queue = "q1", .payload = {1}, .namespace_ = row.ns}));
        ok(store->enqueue(NewJob{.task_name = "t", .queue = "q2", .payload = {1}, .namespace_ = row.ns}));
        for (int i = 0; i < row.running + row.completed; ++i) {
            auto job = ok(store->dequeue({"q1"}, now_ms(), row.ns, {}));
            ASSERT_TRUE(job);
            if (i >= row.running) ok(store->complete_job(job->id, result, EndingFence{}, std::nullopt));
        }
        for (int i = 0; i < row.cancelled; ++i) {
            auto pending = ok(store->list_jobs(JobStatus::Pending, std::string("q1"), std::nullopt, 1, 0, row.ns));
            ASSERT_EQ(pending.size(), 1u);
            ASSERT_TRUE(ok(store->cancel_job(pending[0].id, row.ns)));
        }
    }
    QueueStats everyone;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ns.value_or("(none)"));
        const QueueStats q1{row.pending, row.running, row.completed, 0, 0, row.cancelled};
        const QueueStats q2{1, 0, 0, 0, 0, 0};
        const QueueStats all{q1.pending + 1, q1.running, q1.completed, 0, 0, q1.cancelled};
        everyone = QueueStats{everyone.pending + all.pending, everyone.running + all.running,
                              everyone.completed + all.completed, 0, 0, everyone.cancelled + all.cancelled};
        if (!row.ns) continue;  // no namespace given counts every namespace (below)
        EXPECT_EQ(ok(store->stats_by_queue("q1", row.ns)), q1);
        EXPECT_EQ(ok(store->stats_by_queue("q2", row.ns)), q2);
        EXPECT_EQ(ok(store->stats(row.ns)), all);
        auto by_queue = ok(store->stats_all_queues(row.ns));
        EXPECT_EQ(by_queue.size(), 2u);
        EXPECT_EQ(by_queue["q1"], q1);
        EXPECT_EQ(by_queue["q2"], q2);
        EXPECT_EQ(ok(store->count_running_by_task("t", row.ns)), row.running);
        EXPECT_EQ(ok(store->count_running_by_queue("q1", row.ns)), row.running);
        EXPECT_EQ(ok(store->count_running_by_queue("q2", row.ns)), 0);
    }
    EXPECT_EQ(ok(store->stats(std::nullopt)), everyone);
    EXPECT_EQ(ok(store->count_running_by_queue("q1", std::nullopt)), everyone.running);
    EXPECT_EQ(ok(store->stats(std::string("none of these"))), QueueStats{});
    EXPECT_TRUE(ok(store->stats_all_queues(std::string("none of these"))).empty());
    EXPECT_EQ(ok(store->count_running_by_task("t", std::string("none of these"))), 0);
    EXPECT_EQ(ok(store->count_running_by_queue("q1", std::string("none of these"))), 0);
}

// Every job a listing by status returns has that status, while a worker moves jobs between Pending
// and Running and ends them: the listings run against a thread that claims each job and puts every
// other one back.
TEST_P(ReadSuite, ListingsByStatusHoldOnlyThatStatus) {
    constexpr int kJobs = 1500;
    std::vector<NewJob> jobs(kJobs, NewJob{.task_name = "t", .queue = "q", .payload = {1}});
    ok(store->enqueue_batch(std::move(jobs)));
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            for (int i = 0; auto job = ok(store->dequeue({"q"}, now_ms(), std::nullopt, {})); ++i) {
                if (i % 2 == 0)
                    ok(store->reschedule_job(job->id, now_ms() + 3'600'000, std::nullopt));
                else
                    ok(store->complete_job(job->id, std::nullopt, EndingFence{}, std::nullopt));
            }
        } catch (const std::exception&) {  // ok() has recorded the failure
        }
        done = true;
    });
    int listings = 0, wrong = 0;
    std::string first_wrong;
    const auto check = [&](const std::vector<Job>& listed, JobStatus status) {
        for (const auto& j : listed) {
            if (j.status == status) continue;
            if (wrong++ == 0)
                first_wrong = fmt::format("{} listed as {} is {}", j.id, static_cast<int>(status), static_cast<int>(j.status));
        }
    };
    try {
        while (!done || listings < 2) {
            for (const JobStatus status : {JobStatus::Pending, JobStatus::Running}) {
                check(ok(store->list_jobs(status, std::nullopt, std::nullopt, 10 * kJobs, 0, std::nullopt)), status);
                check(ok(store->list_jobs(status, std::string("q"), std::nullopt, 10 * kJobs, 0, std::nullopt)), status);
            }
            ++listings;
        }
    } catch (const std::exception&) {
    }
    worker.join();
    EXPECT_EQ(wrong, 0) << "over " << listings << " rounds of listings; the first: " << first_wrong;
}

// A listing of every status reads the live jobs, then the archive: a job that ends in between is
// still listed once, in one state, and a page is filled with distinct jobs. A thread completes every
// job while the listings run; no job is added or removed, so each call sees all of them.
TEST_P(ReadSuite, ListingsShowEachJobOnceWhileJobsEnd) {
    constexpr int kJobs = 1500;
    std::vector<NewJob> jobs(kJobs, NewJob{.task_name = "t", .queue = "q", .payload = {1}});
    ok(store->enqueue_batch(std::move(jobs)));
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            while (auto job = ok(store->dequeue({"q"}, now_ms(), std::nullopt, {})))
                ok(store->complete_job(job->id, std::nullopt, EndingFence{}, std::nullopt));
        } catch (const std::exception&) {  // ok() has recorded the failure
        }
        done = true;
    });
    int rounds = 0;
    std::vector<std::string> faults;
    const auto check = [&](const char* what, const std::vector<std::string>& ids, std::size_t expected) {
        const std::set<std::string> distinct(ids.begin(), ids.end());
        if (ids.size() != expected || distinct.size() != ids.size())
            faults.push_back(fmt::format("round {}, {}: {} listed, {} distinct, {} expected", rounds, what, ids.size(),
                                         distinct.size(), expected));
    };
    try {
        while ((!done || rounds < 2) && faults.size() < 5) {
            check("one page of all", ids_of(ok(store->list_jobs(std::nullopt, {}, {}, 10 * kJobs, 0, {}))), kJobs);
            check("a page of 100 at offset 700",
                  ids_of(ok(store->list_jobs(std::nullopt, std::string("q"), std::string("t"), 100, 700, {}))), 100);
            std::vector<std::string> walked;
            std::optional<KeysetCursor> cursor;
            while (true) {
                auto page = ok(store->list_jobs_after(std::nullopt, {}, {}, 400, cursor, {}));
                for (const auto& j : page) walked.push_back(j.id);
                if (page.size() < 400) break;
                cursor = KeysetCursor{page.back().created_at, page.back().id};
            }
            check("a walk by cursor", walked, kJobs);
            ++rounds;
        }
    } catch (const std::exception&) {
    }
    worker.join();
    EXPECT_TRUE(faults.empty()) << "over " << rounds << " rounds: " << fmt::format("{}", fmt::join(faults, "; "));
}

}  // namespace
}  // namespace kestro::test
