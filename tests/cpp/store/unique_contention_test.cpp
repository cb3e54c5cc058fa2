// Unique and debounced enqueue under contention from many threads on one file, and the flags and
// payload rules a single caller sees.
#include <mutex>
#include <set>
#include <thread>

#include "core/util/clock.hpp"
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

// The unique operations as the stores answer them, with the existing flag the store drops.
class UniqueContentionTest : public StoreSuite {
protected:
    Result<UniqueEnqueue> unique(NewJob job) {
        return on_store([&](auto& s) { return s.enqueue_unique(std::move(job)); });
    }
    Result<std::vector<UniqueEnqueue>> unique_batch(std::vector<NewJob> jobs) {
        return on_store([&](auto& s) { return s.enqueue_unique_batch(std::move(jobs)); });
    }
};

NewJob request(std::optional<std::string> unique_key, std::optional<std::string> debounce_key = {}, Bytes payload = {}) {
    NewJob j;
    j.task_name = "task";
    j.queue = "q";
    j.payload = std::move(payload);
    j.unique_key = std::move(unique_key);
    j.debounce_key = std::move(debounce_key);
    return j;
}

// Runs `call` from `threads` threads `rounds` times each; returns the ids answered and every error.
template <class F>
std::pair<std::set<std::string>, std::vector<std::string>> hammer(int threads, int rounds, F call) {
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::string> errors;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                Result<Job> r = call();
                std::lock_guard lock(mutex);
                if (r)
                    ids.insert(r->id);
                else
                    errors.push_back(r.error().message());
            }
        });
    for (auto& w : workers) w.join();
    return {ids, errors};
}

TEST_P(UniqueContentionTest, ConcurrentUniqueEnqueuesAgreeOnOneJob) {
    auto [ids, errors] = hammer(8, 25, [&] { return store->enqueue_unique(request("k")); });
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE unique_key = 'k'"), 1);
}

TEST_P(UniqueContentionTest, ConcurrentDebouncedRequestsCollapseIntoOneJob) {
    const DebounceOptions options{60'000, 600'000, false, std::nullopt};
    auto [ids, errors] = hammer(8, 25, [&] { return store->enqueue_debounced(request({}, "burst"), options); });
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE debounce_key = 'burst'"), 1);
}

TEST_P(UniqueContentionTest, FlagsAndPayloadRules) {
    // Without a key a unique enqueue is a plain one.
    auto plain = ok(unique(request({})));
    EXPECT_FALSE(plain.existing);
    EXPECT_FALSE(ok(unique(request({}))).existing);

    // One key twice in a batch: inserted once, then found.
    auto batch = ok(unique_batch({request("b"), request("b")}));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_FALSE(batch[0].existing);
    EXPECT_TRUE(batch[1].existing);
    EXPECT_EQ(batch[0].job.id, batch[1].job.id);
    // A running holder still holds its key.
    sql("UPDATE jobs SET status = 1 WHERE unique_key = 'b'");
    EXPECT_TRUE(ok(unique(request("b"))).existing);
    NewJob elsewhere = request("b");
    elsewhere.namespace_ = "other";
    EXPECT_FALSE(ok(unique(elsewhere)).existing);

    // Without replace_payload the first request's payload stays; max_pending 0 still slides.
    const DebounceOptions keep{1000, 5000, false, std::nullopt};
    Job first = ok(store->enqueue_debounced(request({}, "d", Bytes{1}), keep));
    Job again = ok(store->enqueue_debounced(request({}, "d", Bytes{2}), DebounceOptions{1000, 5000, false, 0}));
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.payload, Bytes{1});
    auto refused = store->enqueue_debounced(request({}, "new", Bytes{3}), DebounceOptions{1000, 5000, false, 0});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<QueueError::QueueFull>());

    // A huge window saturates instead of scheduling the job in the past.
    Job far = ok(store->enqueue_debounced(request({}, "far"), DebounceOptions{INT64_MAX, INT64_MAX, false, std::nullopt}));
    EXPECT_EQ(far.scheduled_at, INT64_MAX);
}

KESTRO_ON_STORES(UniqueContentionTest, Sqlite, Postgres);

}  // namespace
}  // namespace kestro::test
