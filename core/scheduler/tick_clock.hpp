#pragma once
// The maintenance's ticks, kept on the clock: a tick is one poll interval of time (50 ms, doubling to
// 200 ms while idle), not one turn of the poll loop. A turn lasts as long as its store calls make it; a
// turn of 3 s owes 3 s worth of ticks, so a step due every 100 ticks comes 5 to 20 s after the last one
// however slow the store is.
#include <chrono>
#include <cstdint>

namespace kestro::scheduler {

class TickClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit TickClock(Clock::time_point start = Clock::now()) : counted_to_(start) {}

    // The ticks of `tick` length each from the last count up to `now`, at least one (a turn is at least
    // a tick); what is left over a whole tick is carried to the next count. A tick of 0 counts one a call.
    std::uint64_t count(Clock::time_point now, Clock::duration tick);

    // The tick length of the last count; 0 before the first.
    Clock::duration tick() const { return tick_; }

    // How many ticks of the last count's length `lasted` is (0 before the first count).
    std::uint64_t ticks_in(Clock::duration lasted) const;

private:
    Clock::time_point counted_to_;
    Clock::duration tick_{0};
};

// One maintenance step run every `interval` ticks; an interval of 0 runs it once per 2^32 ticks.
class TickStep {
public:
    // Counts `ticks` more; true when the step is due. However many intervals they cover, it is due once,
    // and the ticks past the last interval they complete count towards the next.
    bool due(std::uint64_t ticks, std::uint32_t interval);

    // The step's run took `lasted` ticks. One that lasted longer than its interval would be due again at
    // once, and a store slow enough for that would have the loop run nothing but the step: its next run
    // comes a whole interval after this one ended.
    void ran(std::uint64_t lasted, std::uint32_t interval);

private:
    std::int64_t since_ = 0;  // ticks counted towards the next run; below 0 while an overrun is owed
};

}  // namespace kestro::scheduler
