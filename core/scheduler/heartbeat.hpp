#pragma once
// The worker's heartbeat thread. The poll loop stamps the worker's registry row between its turns, but a
// turn can hold it for as long as a store call takes (a take of a big payload, a reap, a busy store), and
// past the others' liveness window they would take the worker for dead and take over the jobs it runs;
// the worker would likewise judge its own slow take as one made while it was stopped. This thread stamps
// the row every heartbeat period whatever the scheduler's calls cost, so that only a process that really
// stopped (SIGSTOP, a paused machine) or lost its id goes stale. The poll loop still stamps too, where
// this thread has not for a period.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/scheduler_state.hpp"
#include "core/util/call_bound.hpp"

namespace kestro::scheduler {

// How long a stop waits for a stamp in progress before it lets the thread go. A stamp is one short write,
// bounded by the store's own timeouts; a thread let go stamps no more once that write returns.
inline constexpr std::chrono::seconds kHeartbeatStopWait{5};

class HeartbeatThread {
public:
    // Starts the thread ("kestro-heartbeat"); its first stamp is a period from now (the registration has
    // just stamped the row). Throws std::system_error when no thread can be started.
    explicit HeartbeatThread(std::shared_ptr<SchedulerState> state) : shared_(std::make_shared<Shared>()) {
        thread_ = std::thread(run, std::move(state), shared_);
    }
    ~HeartbeatThread() { stop(); }
    HeartbeatThread(const HeartbeatThread&) = delete;
    HeartbeatThread& operator=(const HeartbeatThread&) = delete;

    // Ends the thread: no stamp starts after this returns. The stamp in progress gives up (its checkout
    // ends, its statement is cancelled) and the thread is joined; one still in a call past
    // kHeartbeatStopWait is let go (it holds the state, and ends as that call returns).
    void stop() {
        if (!thread_.joinable()) return;
        bool ended;
        {
            std::unique_lock lock(shared_->mutex);
            shared_->stopping = true;
            shared_->give_up.store(true, std::memory_order_release);
            shared_->changed.notify_all();
            ended = shared_->changed.wait_for(lock, kHeartbeatStopWait, [&] { return shared_->ended; });
        }
        if (ended) thread_.join();
        else thread_.detach();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
        bool ended = false;
        std::atomic<bool> give_up{false};  // the stamp's CallBound
    };

    static void run(std::shared_ptr<SchedulerState> state, std::shared_ptr<Shared> shared) {
        pthread_setname_np(pthread_self(), "kestro-heartbeat");
        const CallBound bound(&shared->give_up);
        std::unique_lock lock(shared->mutex);
        // On the steady clock, which runs on through a stop of the process: a thread resumed past its time
        // stamps at once, and that stamp counts the lapse (see stamp_heartbeat).
        auto next = std::chrono::steady_clock::now() + kHeartbeatPeriod;
        while (!shared->changed.wait_until(lock, next, [&] { return shared->stopping; })) {
            next = std::chrono::steady_clock::now() + kHeartbeatPeriod;
            lock.unlock();
            (void)stamp_heartbeat(*state);  // a failure is logged; the next period tries again
            lock.lock();
        }
        shared->ended = true;
        shared->changed.notify_all();
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kestro::scheduler
