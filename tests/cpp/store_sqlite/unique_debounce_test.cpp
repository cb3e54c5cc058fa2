// Unique and debounced enqueue.
#include "core/util/clock.hpp"
#include "tests/cpp/store_sqlite/store_fixture.hpp"

namespace kestro::test {
namespace {

// Tests the two keyed ways to enqueue. A unique key returns the live job that already holds it,
// while a debounce key updates the waiting job, replacing its payload and moving its schedule
// within a limit counted from created_at. The keys are let go at different moments: a unique key
// once its job has finished, a debounce key as soon as its job is claimed. The tests compare job
// ids to tell a reused job from a new one, and count rows to show that refused requests wrote
// nothing.
NewJob keyed(const std::string& key, std::optional<std::string> ns = std::nullopt) {
    NewJob j;
    j.task_name = "task";
    j.queue = "q";
    j.unique_key = key;
    j.namespace_ = std::move(ns);
    return j;
}

// The payload is a parameter so that a test can see which request's content the job ended up with.
NewJob debounced(const std::string& key, Bytes payload = {1}) {
    NewJob j;
    j.task_name = "task";
    j.queue = "q";
    j.payload = std::move(payload);
    j.debounce_key = key;
    return j;
}

using UniqueTest = StoreTest;

TEST_F(UniqueTest, TheSameKeyGivesTheSameJobWhileItIsLive) {
    Job first = ok(facade->enqueue_unique(keyed("k")));
    Job second = ok(facade->enqueue_unique(keyed("k")));
    EXPECT_EQ(first.id, second.id);
    EXPECT_NE(ok(facade->enqueue_unique(keyed("k", "ns"))).id, first.id);  // keys are per namespace
    // Goes to the store beneath the facade, whose result also tells whether the job already
    // existed.
    auto raw = ok(store->enqueue_unique(keyed("k")));
    EXPECT_TRUE(raw.existing);

    // Finished jobs release the key.
    ASSERT_TRUE(ok(facade->dequeue({"q"}, now_ms(), std::nullopt, {})));
    ok(facade->complete_job(first.id, std::nullopt, EndingFence{0}, std::nullopt));
    EXPECT_NE(ok(facade->enqueue_unique(keyed("k"))).id, first.id);

    // Duplicates within one batch share a job, yet the result has one entry for each request, in
    // request order.
    auto batch = ok(facade->enqueue_unique_batch({keyed("b"), keyed("b"), keyed("c")}));
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].id, batch[1].id);
    EXPECT_NE(batch[0].id, batch[2].id);

    NewJob refused = keyed("d");
    // The unknown dependency must refuse the whole enqueue; a row left behind could hold key "d"
    // for a job that was not accepted.
    refused.depends_on = {"missing"};
    EXPECT_TRUE(facade->enqueue_unique(refused).error().is<QueueError::DependencyNotFound>());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE unique_key = 'd'"), 0);
}

TEST_F(UniqueTest, DebounceArgumentChecks) {
    struct Case {
        NewJob job;
        DebounceOptions options;
        std::string error;
    };
    NewJob no_key = debounced("k");
    no_key.debounce_key.reset();
    // max_wait_ms may equal window_ms: 999 against 1000 is refused here, while the queue cap test
    // below uses 1000 for both.
    const Case cases[] = {
        {no_key, {1000, 1000, false, {}}, "config error: enqueue_debounced requires a non-empty debounce_key"},
        {debounced(""), {1000, 1000, false, {}}, "config error: enqueue_debounced requires a non-empty debounce_key"},
        {debounced("k"), {0, 1000, false, {}}, "config error: debounce window_ms must be positive, got 0"},
        {debounced("k"), {1000, 999, false, {}}, "config error: debounce max_wait_ms (999) must be at least window_ms (1000)"},
        {debounced("k"), {1000, 1000, false, -1},
         "config error: debounce max_pending must be non-negative, got -1 \u2014 an uncapped queue is `None`, not a "
         "negative cap"},
    };
    for (const auto& tc : cases) {
        auto r = facade->enqueue_debounced(tc.job, tc.options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), tc.error);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(UniqueTest, DebounceSlidesWithinItsWindowAndMaxWait) {
    const DebounceOptions options{1000, 1500, true, std::nullopt};
    const std::int64_t before = now_ms();
    Job first = ok(facade->enqueue_debounced(debounced("k", {1}), options));
    EXPECT_GE(first.scheduled_at, before + 1000);
    EXPECT_EQ(first.scheduled_at, first.created_at + 1000);

    Job slid = ok(facade->enqueue_debounced(debounced("k", {2}), options));
    EXPECT_EQ(slid.id, first.id);
    EXPECT_EQ(slid.payload, Bytes{2});
    // Not strictly greater, since both calls may fall in the same millisecond.
    EXPECT_GE(slid.scheduled_at, first.scheduled_at);

    // An old burst stops at created_at + max_wait.
    sql("UPDATE jobs SET created_at = created_at - 1000");
    Job capped = ok(facade->enqueue_debounced(debounced("k", {3}), options));
    EXPECT_EQ(capped.id, first.id);
    // The window alone would give at least first.created_at + 1000. The limit counts from the aged
    // created_at, so the result is first.created_at + 500, earlier than the schedule the job had
    // before.
    EXPECT_EQ(capped.scheduled_at, first.created_at - 1000 + 1500);

    // Once claimed, the next request starts a new burst.
    ok(facade->claim_execution(first.id, "w"));
    Job fresh = ok(facade->enqueue_debounced(debounced("k", {4}), options));
    EXPECT_NE(fresh.id, first.id);
}

TEST_F(UniqueTest, DebounceHonoursTheQueueCapOnlyForNewJobs) {
    // Takes one pending place in queue 'q', which already reaches a cap of 1.
    ok(facade->enqueue(debounced("other")));
    const DebounceOptions capped{1000, 1000, false, 1};
    auto full = facade->enqueue_debounced(debounced("k"), capped);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "queue 'q' is full: 1 pending >= max_pending 1");
    // With a cap of 2 the one pending job leaves room. Two are then pending, and the slide still
    // passes under a cap of 1 because it adds no job.
    Job open = ok(facade->enqueue_debounced(debounced("k"), DebounceOptions{1000, 1000, false, 2}));
    EXPECT_EQ(ok(facade->enqueue_debounced(debounced("k"), capped)).id, open.id);  // a slide is not capped
}

}  // namespace
}  // namespace kestro::test
