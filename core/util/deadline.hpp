#pragma once
// Deadlines on the monotonic clock that never overflow: a wait of any length becomes a time point,
// the largest ones meaning "no deadline".
#include <chrono>
#include <condition_variable>

namespace kestro {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();

// now + timeout, saturating at kNoDeadline; a negative timeout is an expired deadline.
template <class Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> timeout) {
    const auto now = SteadyClock::now();
    if (timeout <= timeout.zero()) return now;
    // Compare in the caller's (coarser) unit so a huge timeout is never converted to nanoseconds.
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(kNoDeadline - now);
    if (timeout >= room) return kNoDeadline;
    return now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
}

// Waits on cv until pred holds or the deadline passes; kNoDeadline waits without a timer.
template <class Lock, class Pred>
bool wait_until_deadline(std::condition_variable& cv, Lock& lock, Deadline deadline, Pred pred) {
    if (pred()) return true;
    if (deadline == kNoDeadline) {
        cv.wait(lock, pred);
        return true;
    }
    if (deadline <= SteadyClock::now()) return false;
    return cv.wait_until(lock, deadline, pred);
}

}  // namespace kestro
