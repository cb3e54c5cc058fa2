#include "core/scheduler/heartbeat.hpp"

#include <pthread.h>

#include "core/scheduler/scheduler.hpp"

namespace kestro::scheduler {

HeartbeatThread::HeartbeatThread(std::shared_ptr<SchedulerState> state) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread(run, std::move(state), shared_);
}

HeartbeatThread::~HeartbeatThread() { stop(); }

void HeartbeatThread::run(std::shared_ptr<SchedulerState> state, std::shared_ptr<Shared> shared) {
    pthread_setname_np(pthread_self(), "kestro-heartbeat");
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

void HeartbeatThread::stop() {
    if (!thread_.joinable()) return;
    bool ended;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->stopping = true;
        shared_->changed.notify_all();
        ended = shared_->changed.wait_for(lock, kHeartbeatStopWait, [&] { return shared_->ended; });
    }
    if (ended) thread_.join();
    else thread_.detach();
}

}  // namespace kestro::scheduler
