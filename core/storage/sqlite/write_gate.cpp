#include "core/storage/sqlite/write_gate.hpp"

#include <algorithm>

namespace kestro::sqlite {

bool WriteGate::acquire_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!held_ && line_.empty()) {
        held_ = true;
        return true;
    }
    Waiter me;
    line_.push_back(&me);
    while (!me.granted) {
        if (me.wake.wait_until(lock, deadline) == std::cv_status::timeout && !me.granted) {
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
