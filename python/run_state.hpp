#pragma once
// The worker runs live on one queue and a shutdown request aimed at them, shared by the queue
// object and every run_worker call started on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
            if (request_used_) {
                shutdown_requested_ = false;
                requested_at_.reset();
            }
            request_used_ = false;
        }
    }
    // Calls the stop hooks of the live runs before it returns, outside the lock: call it without the
    // interpreter lock, since a hook waits for a prefork frame being queued (never for a store call).
    void request_shutdown() {
        std::vector<std::shared_ptr<const std::function<void()>>> hooks;
        {
            std::lock_guard lock(mutex_);
            shutdown_requested_ = true;
            if (!requested_at_) requested_at_ = std::chrono::steady_clock::now();
            for (const auto& [id, hook] : stop_hooks_) hooks.push_back(hook);
        }
        for (const auto& hook : hooks) (*hook)();
    }
    // What a run does the moment a shutdown is asked (it takes and starts no job after that), whatever its
    // result loop is busy with: called by each request, and at once when a request is pending already.
    // Returns the key that forget_stop_hook takes.
    std::uint64_t add_stop_hook(std::function<void()> hook) {
        auto held = std::make_shared<const std::function<void()>>(std::move(hook));
        std::uint64_t id = 0;
        bool pending = false;
        {
            std::lock_guard lock(mutex_);
            id = ++last_hook_;
            stop_hooks_.emplace(id, held);
            pending = shutdown_requested_;
        }
        if (pending) (*held)();
        return id;
    }
    void forget_stop_hook(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        stop_hooks_.erase(id);
    }
    bool shutdown_requested() const {
        std::lock_guard lock(mutex_);
        return shutdown_requested_;
    }
    // When the pending request was first made: a stop's drain is counted from it, not from when the result
    // loop got to it.
    std::optional<std::chrono::steady_clock::time_point> shutdown_requested_at() const {
        std::lock_guard lock(mutex_);
        return requested_at_;
    }
    std::uint64_t active_runs() const {
        std::lock_guard lock(mutex_);
        return active_runs_;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t active_runs_ = 0;
    bool shutdown_requested_ = false;
    std::optional<std::chrono::steady_clock::time_point> requested_at_;
    // A run ended since the count was last 0: the request, if any, was theirs.
    bool request_used_ = false;
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> stop_hooks_;
    std::uint64_t last_hook_ = 0;
};

// A run's stop hook for as long as the run lives (see RunState::add_stop_hook).
class StopHook {
public:
    StopHook(std::shared_ptr<RunState> state, std::function<void()> hook)
        : state_(std::move(state)), id_(state_->add_stop_hook(std::move(hook))) {}
    ~StopHook() { state_->forget_stop_hook(id_); }
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;

private:
    std::shared_ptr<RunState> state_;
    std::uint64_t id_;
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
