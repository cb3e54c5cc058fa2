#include "core/storage/sqlite/write_gate.hpp"

#include <algorithm>

#include "core/util/call_bound.hpp"

namespace kestro::sqlite {

bool WriteGate::acquire_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!held_ && line_.empty()) {
        held_ = true;
        return true;
    }
    // As SQLite's busy wait does, the wait in line ends at the thread's CallBound too.
    deadline = CallBound::deadline(deadline);
    Waiter me;
    line_.push_back(&me);
    while (!me.granted) {
        me.wake.wait_until(lock, CallBound::look_by(deadline));
        if (!me.granted && (Clock::now() >= deadline || CallBound::passed())) {
            line_.erase(std::find(line_.begin(), line_.end(), &me));
            return false;
        }
    }
    return true;
}

void WriteGate::release() {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
        held_ = false;
        return;
    }
    // Handed over directly, so a writer coming back at once cannot jump the line.
    Waiter* next = line_.front();
    line_.pop_front();
    next->granted = true;
    next->wake.notify_one();
}

}  // namespace kestro::sqlite
