#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/scheduler/scheduler_state.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;

// The in-flight bookkeeping never reaches the store.
Storage unopened_storage() { return Storage(Storage::Backend{}); }

std::shared_ptr<SchedulerState> state_with_cap(std::uint64_t cap) {
    SchedulerConfig config;
    config.max_in_flight = cap;
    return new_scheduler_state(unopened_storage(), {"default"}, config, std::nullopt);
}

bool woken(SchedulerState& s) { return s.wake.wait_until(deadline_after(0ms)); }

void expect_consistent(SchedulerState& s) {
    std::lock_guard lock(s.in_flight_mutex);
    const auto& t = s.in_flight;
    std::unordered_map<std::string, std::uint64_t> counted;
    for (const auto& [id, e] : t.entries) ++counted[e.task_name];
    EXPECT_EQ(counted, t.per_task);
    EXPECT_EQ(t.finished.size(), t.finished_order.size());
    EXPECT_LE(t.finished.size(), kFinishedKept);
}

TEST(SchedulerState, StartsEmptyWithADefaultOwner) {
    auto s = state_with_cap(2);
    EXPECT_TRUE(s->owner.starts_with("scheduler-"));
    EXPECT_EQ(s->owner.size(), std::string("scheduler-").size() + 36);
    EXPECT_NE(s->owner, new_scheduler_state(unopened_storage(), {}, {}, std::nullopt)->owner);
    EXPECT_EQ(s->queues, std::vector<std::string>{"default"});
    EXPECT_TRUE(in_flight_is_empty(*s));
    EXPECT_FALSE(woken(*s));
}

TEST(SchedulerState, PausedCacheAndTheOnceOnlyAnnouncement) {
    auto s = state_with_cap(1);
    const auto t0 = s->paused.refreshed_at;
    EXPECT_FALSE(paused_cache_stale(s->paused, t0 + 1s));  // exactly a second is not enough
    EXPECT_TRUE(paused_cache_stale(s->paused, t0 + 1s + 1ns));

    const std::vector<std::string> queues{"high", "low", "bulk"};
    EXPECT_EQ(active_queues(queues, {}), queues);
    EXPECT_EQ(active_queues(queues, {"high", "other"}), (std::vector<std::string>{"low", "bulk"}));
    EXPECT_TRUE(active_queues(queues, {"high", "low", "bulk"}).empty());

    EXPECT_TRUE(take_retention_announcement(*s));
    EXPECT_FALSE(take_retention_announcement(*s));
}

TEST(InFlight, RecordFinishAndTheWakeAtTheCap) {
    auto s = state_with_cap(2);
    record_in_flight(*s, "a", "t", 0, 11);
    record_in_flight(*s, "b", "t", 1, 12);
    EXPECT_EQ(task_in_flight(*s, "t"), 2u);
    EXPECT_EQ(s->leases->get("a"), epoch_bytes(11));

    EXPECT_FALSE(finish_in_flight(*s, "nope"));  // not in flight: nothing, no wake
    EXPECT_FALSE(woken(*s));
    EXPECT_TRUE(s->in_flight.finished.empty());

    const auto a = finish_in_flight(*s, "a");  // at the cap (2 of 2): wakes the poller
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (InFlightEntry{11, "t", s->owner, 0}));
    EXPECT_TRUE(woken(*s));
    EXPECT_FALSE(s->leases->get("a"));
    EXPECT_EQ(find_in_flight(*s, "a"), a);  // the fence still finds the finished dispatch
    EXPECT_FALSE(finish_in_flight(*s, "a"));  // a second finish changes nothing
    EXPECT_EQ(s->in_flight.finished_order.size(), 1u);

    auto wide = state_with_cap(4);
    for (const char* id : {"x", "y", "z"}) record_in_flight(*wide, id, "t", 0, 1);
    finish_in_flight(*wide, "x");  // 3 of 4: below the cap, no wake
    EXPECT_FALSE(woken(*wide));
    expect_consistent(*s);
    expect_consistent(*wide);
}

// Inside a batch of outcomes the wake waits for the batch's end, so the poll loop fills every slot the
// batch freed at once; a batch over another state holds nothing of that one back.
TEST(InFlight, TheWakeOfABatchComesOnceWhenTheBatchEnds) {
    auto s = state_with_cap(2);
    auto other = state_with_cap(1);
    record_in_flight(*s, "a", "t", 0, 1);
    record_in_flight(*s, "b", "t", 0, 2);
    record_in_flight(*other, "o", "t", 0, 3);
    {
        WakeBatch batch(*s);
        finish_in_flight(*s, "a");
        EXPECT_FALSE(woken(*s));
        finish_in_flight(*other, "o");
        EXPECT_TRUE(woken(*other));
    }
    EXPECT_TRUE(woken(*s));
    EXPECT_FALSE(woken(*s));
}

// A batch that freed slots at the cap gives the wake at refill_first when the poll loop is not polling
// (nothing to tick with), once; inside an outer batch of the same state the wake stays held.
TEST(InFlight, RefillFirstGivesTheWakeWhenItCannotRefill) {
    auto at_cap_batch = [](SchedulerState& s) {
        record_in_flight(s, "a", "t", 0, 1);
        WakeBatch batch(s);
        finish_in_flight(s, "a");
        batch.refill_first();
    };
    auto idle = state_with_cap(1);
    at_cap_batch(*idle);
    EXPECT_TRUE(woken(*idle));
    EXPECT_FALSE(woken(*idle));  // given once, not again when the batch ends

    auto nested = state_with_cap(1);
    {
        WakeBatch outer(*nested);
        at_cap_batch(*nested);
        EXPECT_FALSE(woken(*nested));
    }
    EXPECT_TRUE(woken(*nested));
}

// A job its pool gave back leaves the table after the pool's room signal, which found the table full and
// woke nobody: its leaving at the cap wakes the poll loop, as an outcome's does. Another dispatch's give-back
// (a later epoch of the job in flight) and one below the cap leave it asleep.
TEST(InFlight, AGiveBackAtTheCapWakesThePollLoop) {
    auto s = state_with_cap(2);
    record_in_flight(*s, "a", "t", 0, 1);
    record_in_flight(*s, "b", "t", 0, 2);
    forget_in_flight_if(*s, "a", 9);  // not the dispatch in flight: kept, no wake
    EXPECT_TRUE(find_in_flight(*s, "a"));
    EXPECT_FALSE(woken(*s));
    forget_in_flight_if(*s, "a", 1);
    EXPECT_FALSE(find_in_flight(*s, "a"));
    EXPECT_TRUE(woken(*s));
    forget_in_flight_if(*s, "b", std::nullopt);  // 1 of 2: below the cap
    EXPECT_FALSE(woken(*s));
    forget_in_flight_if(*s, "gone", std::nullopt);
    EXPECT_FALSE(woken(*s));

    auto held = state_with_cap(1);  // inside a batch of outcomes the wake waits for its end
    record_in_flight(*held, "c", "t", 0, 3);
    {
        WakeBatch batch(*held);
        forget_in_flight_if(*held, "c", 3);
        EXPECT_FALSE(woken(*held));
    }
    EXPECT_TRUE(woken(*held));
    expect_consistent(*s);
}

TEST(InFlight, ReRecordingAndLeasesOfNewerDispatches) {
    auto s = state_with_cap(10);
    record_in_flight(*s, "j", "t", 0, 1);
    record_in_flight(*s, "j", "t", 0, 2);  // replaced, per-task count unchanged
    EXPECT_EQ(task_in_flight(*s, "t"), 1u);
    EXPECT_EQ(s->in_flight.entries.at("j").epoch, 2u);

    // Dispatched and finished twice: one id in the finished list.
    finish_in_flight(*s, "j");
    record_in_flight(*s, "j", "t", 1, 3);
    EXPECT_TRUE(s->in_flight.finished.empty());
    finish_in_flight(*s, "j");
    EXPECT_EQ(s->in_flight.finished_order.size(), 1u);
    EXPECT_EQ(s->in_flight.finished.at("j").epoch, 3u);

    // A finish whose lease was replaced by a newer dispatch keeps the newer lease.
    record_in_flight(*s, "k", "t", 0, 7);
    s->leases->set("k", 8);
    finish_in_flight(*s, "k");
    EXPECT_EQ(s->leases->get("k"), epoch_bytes(8));

    // Forget removes every trace, lease included, whatever its epoch.
    record_in_flight(*s, "f", "u", 0, 5);
    s->leases->set("f", 6);
    forget_in_flight(*s, "f");
    EXPECT_EQ(task_in_flight(*s, "u"), 0u);
    EXPECT_FALSE(find_in_flight(*s, "f"));
    EXPECT_FALSE(s->leases->get("f"));
    expect_consistent(*s);
}

TEST(InFlight, FinishedKeepsTheLast1024) {
    auto s = state_with_cap(5000);
    for (int i = 0; i < 1025; ++i) {
        const auto id = fmt::format("job-{}", i);
        record_in_flight(*s, id, "t", 0, static_cast<std::uint64_t>(i));
        finish_in_flight(*s, id);
    }
    EXPECT_FALSE(find_in_flight(*s, "job-0"));
    EXPECT_TRUE(find_in_flight(*s, "job-1"));
    EXPECT_TRUE(find_in_flight(*s, "job-1024"));
    expect_consistent(*s);
}

TEST(InFlight, ConcurrentDispatchAndFinishKeepTheTableConsistent) {
    auto s = state_with_cap(8);
    constexpr int kJobs = 4000;
    std::atomic<int> next_to_finish{0};
    std::atomic<bool> done{false};
    std::thread finisher([&] {
        int finished = 0;
        while (finished < kJobs) {
            const int limit = next_to_finish.load();
            for (; finished < limit; ++finished) ASSERT_TRUE(finish_in_flight(*s, fmt::format("j{}", finished)));
            std::this_thread::yield();
        }
        done = true;
    });
    for (int i = 0; i < kJobs; ++i) {
        // Stay under the cap like the poller does, waking on a freed slot.
        while (in_flight_count(*s) >= s->config.max_in_flight) s->wake.wait_until(deadline_after(5ms));
        record_in_flight(*s, fmt::format("j{}", i), i % 2 ? "odd" : "even", 0, static_cast<std::uint64_t>(i));
        next_to_finish = i + 1;
    }
    finisher.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(in_flight_is_empty(*s));
    EXPECT_TRUE(s->in_flight.per_task.empty());
    expect_consistent(*s);
}

}  // namespace
}  // namespace kestro::scheduler
