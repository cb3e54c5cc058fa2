#include "core/scheduler/tick_clock.hpp"

#include <algorithm>
#include <limits>

namespace kestro::scheduler {
namespace {

// Far beyond any run of a worker, and small enough that sums of them stay in range.
constexpr std::uint64_t kMaxTicks = std::uint64_t{1} << 40;

std::int64_t period_of(std::uint32_t interval) {
    return interval == 0 ? std::int64_t{1} << 32 : static_cast<std::int64_t>(interval);
}

}  // namespace

std::uint64_t TickClock::count(Clock::time_point now, Clock::duration tick) {
    tick_ = std::max(tick, Clock::duration::zero());
    if (tick_ == Clock::duration::zero()) {
        counted_to_ = now;
        return 1;
    }
    const auto elapsed = now - counted_to_;
    const std::uint64_t whole = elapsed > Clock::duration::zero() ? static_cast<std::uint64_t>(elapsed / tick_) : 0;
    if (whole == 0) {
        // Credited a tick ahead of the clock; the next count owes that much less.
        counted_to_ += tick_;
        return 1;
    }
    const std::uint64_t owed = std::min(whole, kMaxTicks);
    // Past the cap (a clock that jumped), the count starts again from now.
    counted_to_ = owed == whole ? counted_to_ + tick_ * static_cast<Clock::rep>(owed) : now;
    return owed;
}

std::uint64_t TickClock::ticks_in(Clock::duration lasted) const {
    if (tick_ == Clock::duration::zero() || lasted <= Clock::duration::zero()) return 0;
    return std::min(static_cast<std::uint64_t>(lasted / tick_), kMaxTicks);
}

bool TickStep::due(std::uint64_t ticks, std::uint32_t interval) {
    const std::int64_t period = period_of(interval);
    since_ += static_cast<std::int64_t>(std::min(ticks, kMaxTicks));
    if (since_ < period) return false;
    since_ %= period;
    return true;
}

void TickStep::ran(std::uint64_t lasted, std::uint32_t interval) {
    const std::int64_t period = period_of(interval);
    const auto took = static_cast<std::int64_t>(std::min(lasted, kMaxTicks));
    // The next count holds the run's own ticks: once they are counted, a whole interval is still to go.
    if (took >= period) since_ = -took;
}

}  // namespace kestro::scheduler
