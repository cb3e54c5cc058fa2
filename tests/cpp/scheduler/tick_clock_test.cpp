// The maintenance's ticks are the poll interval's, counted on the clock: a turn the store held up owes the
// ticks of its time, a step is due once however many intervals a turn covers, and a step that outlasts
// its own interval does not run again at once.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/scheduler/tick_clock.hpp"

namespace kestro::scheduler {
namespace {

using namespace std::chrono_literals;
using Clock = TickClock::Clock;

TEST(TickClock, ATurnOwesTheTicksOfItsTimeAndCarriesWhatIsLeft) {
    const auto t0 = Clock::time_point{} + 1h;
    TickClock clock(t0);
    struct Case {
        Clock::duration at;  // since t0, cumulative
        Clock::duration tick;
        std::uint64_t owed;
    };
    const std::vector<Case> cases{
        {50ms, 50ms, 1},      // a turn of one interval
        {3050ms, 200ms, 15},  // a take held up 3 s at the idle interval
        {3100ms, 200ms, 1},   // less than a tick: still a tick for the turn, counted ahead of the clock...
        {3450ms, 200ms, 1},   // ...so the next count owes that much less (400 ms over the two)
        {3700ms, 50ms, 5},    // the interval back at 50 ms: 250 ms owed
        {3710ms, 0ms, 1},     // a poll interval of 0: one a turn
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count());
        EXPECT_EQ(clock.count(t0 + c.at, c.tick), c.owed);
    }
    // Over a long run, turns a little longer than their tick add up to the clock's ticks, not the turns'.
    TickClock steady(t0);
    std::uint64_t ticks = 0;
    for (int turn = 1; turn <= 100; ++turn) ticks += steady.count(t0 + turn * 210ms, 200ms);
    EXPECT_EQ(ticks, 105u);
}

TEST(TickStep, AStepIsDueOnceForEveryIntervalAndCatchesUpOnce) {
    TickStep step;
    std::vector<int> due_on;
    for (int turn = 1; turn <= 250; ++turn)
        if (step.due(1, 100)) due_on.push_back(turn);
    EXPECT_EQ(due_on, (std::vector<int>{100, 200}));

    // One turn covering three intervals: due once, keeping the ticks past the last one (50 of 100).
    TickStep late;
    EXPECT_FALSE(late.due(99, 100));
    EXPECT_TRUE(late.due(251, 100));
    EXPECT_FALSE(late.due(49, 100));
    EXPECT_TRUE(late.due(1, 100));

    // An interval of 0 is never due within a worker's life; one of 1 is due every turn.
    TickStep off, every;
    EXPECT_FALSE(off.due(std::uint64_t{1} << 31, 0));
    EXPECT_TRUE(every.due(1, 1));
    EXPECT_TRUE(every.due(1, 1));
}

TEST(TickStep, ARunLongerThanItsIntervalIsFollowedByAWholeIntervalNotAnotherRun) {
    TickStep step;
    ASSERT_TRUE(step.due(100, 100));
    step.ran(150, 100);  // the run took 150 ticks; the next turn owes them and one more
    EXPECT_FALSE(step.due(151, 100));
    EXPECT_FALSE(step.due(98, 100));
    EXPECT_TRUE(step.due(1, 100));  // a whole interval after the run ended

    // A run within its interval keeps the interval from its start.
    TickStep quick;
    ASSERT_TRUE(quick.due(100, 100));
    quick.ran(30, 100);
    EXPECT_FALSE(quick.due(31, 100));
    EXPECT_TRUE(quick.due(69, 100));
}

}  // namespace
}  // namespace kestro::scheduler
