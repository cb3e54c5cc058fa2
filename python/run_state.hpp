#pragma once
// The worker runs live on one queue and a shutdown request aimed at them, shared by the queue
// object and every run_worker call started on it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace kestro::py {

class RunState {
public:
    void begin_run() {
        std::lock_guard lock(mutex_);
        ++active_runs_;
    }
    // Only the last run out clears the request: while other runs are live it is still theirs to
    // act on, and clearing it then means the next run starts unstopped. A run that never got to run
    // (a call refused at its start) uses up no request: one made before it still stops the next run.
    void end_run(bool ran = true) {
        std::lock_guard lock(mutex_);
        if (active_runs_ > 0) --active_runs_;
        if (ran) request_used_ = true;
        if (active_runs_ == 0) {
            if (request_used_) shutdown_requested_ = false;
            request_used_ = false;
        }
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
    // A run ended since the count was last 0: the request, if any, was theirs.
    bool request_used_ = false;
};

// One run_worker call counted from its start to its end, whichever way it ends: the request that
// ended the run is used up by it, and the next call on the queue runs a new worker.
class CountedRun {
public:
    explicit CountedRun(std::shared_ptr<RunState> state) : state_(std::move(state)) { state_->begin_run(); }
    ~CountedRun() { state_->end_run(ran_); }
    CountedRun(const CountedRun&) = delete;
    CountedRun& operator=(const CountedRun&) = delete;

    // The worker is up: its result loop reads the request from now on.
    void running() { ran_ = true; }

private:
    std::shared_ptr<RunState> state_;
    bool ran_ = false;
};

}  // namespace kestro::py
