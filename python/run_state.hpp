#pragma once
// The worker runs live on one queue and a shutdown request aimed at them, shared by the queue
// object and every run_worker call started on it.
#include <cstdint>
#include <mutex>

namespace kestro::py {

class RunState {
public:
    void begin_run() {
        std::lock_guard lock(mutex_);
        ++active_runs_;
    }
    // Only the last run out clears the request: while other runs are live it is still theirs to
    // act on, and clearing it then means the next run starts unstopped.
    void end_run() {
        std::lock_guard lock(mutex_);
        if (active_runs_ > 0) --active_runs_;
        if (active_runs_ == 0) shutdown_requested_ = false;
    }
    void request_shutdown() {
        std::lock_guard lock(mutex_);
        shutdown_requested_ = true;
    }
    bool shutdown_requested() const {
        std::lock_guard lock(mutex_);
        return shutdown_requested_;
    }
    std::uint64_t active_runs() const {
        std::lock_guard lock(mutex_);
        return active_runs_;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t active_runs_ = 0;
    bool shutdown_requested_ = false;
};

}  // namespace kestro::py
