// The stop: the children are sent their shutdown, given the pool's grace together to finish their jobs
// and exit, and killed at its end; stop_now kills them at once.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/protocol/frame_codec.hpp"
#include "core/worker/prefork/run.hpp"

namespace kestro::worker::prefork {

namespace {

constexpr std::chrono::milliseconds kExitPoll{100};

}  // namespace

void PreforkRun::shutdown() {
    {
        std::lock_guard lock(pool_.cancel_mutex_);
        pool_.cancel_sender_.reset();
    }
    // No child starts any more: one still loading its application is killed within a look, so that every
    // child left is one the shutdown below reaches.
    ending_.store(true, std::memory_order_release);
    join_greeters();
    stopping_.store(true, std::memory_order_release);
    // Queued behind whatever a child has not taken in yet: a child being written to is waited for as any
    // busy child, and killed at the end of the grace.
    for (std::size_t i = 0; i < tables_->size() && !abandoned(); ++i)
        if (tables_->send(i, protocol::scheduler::Shutdown{}))
            LOG_INFO(kPoolTarget, "[kestro] sent shutdown to prefork child {}", i);
    // The watchdog keeps watching while the children finish their last jobs: a job past its deadline is
    // killed and reported as timed out during a drain as at any other time; the writer goes on writing
    // and bounding the take-in of each frame.
    await_exits();
    watchdog_stop_->store(true, std::memory_order_release);
    writer_stop_.store(true, std::memory_order_release);
    tables_->wake_writer();
    if (writer_.joinable()) writer_.join();
    for (auto& w : tables_->writers) {
        std::lock_guard lock(w->mutex);
        tables_->close_writer_locked(*w);
    }
    // Every child has exited: a reader still waiting has a pipe that another process holds open.
    if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
    std::vector<ReaderThread> readers;
    {
        std::lock_guard lock(readers_mutex_);
        readers = std::move(readers_);
        readers_.clear();
    }
    for (auto& r : readers) r.thread.join();
    if (watchdog_.joinable()) watchdog_.join();
    if (router_.joinable()) router_.join();
    // The jobs of children killed at the end of the grace that took in none of their frames.
    settle_given_back();
}

// Waits for every child to exit, all within one grace period from now (the worker's drain time), and
// kills those still running at its end: each child gets the same grace, and the stop ends within it. A
// child's lock is taken for each look, not held through the wait, so that the watchdog can kill the
// child meanwhile. stop_now ends the wait at its next look: the children still running are killed and
// reaped then.
void PreforkRun::await_exits() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::size_t> waiting(tables_->size());
    for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i] = i;
    for (;;) {
        const bool now = pool_.stop_now_.load(std::memory_order_acquire);
        std::erase_if(waiting, [&](std::size_t i) {
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            if (!c.process) return true;
            if (now) {
                kill_child(*c.process);
                return true;
            }
            if (!terminated_by_now(*c.process, start, pool_.shutdown_grace_)) return false;
            LOG_INFO(kPoolTarget, "[kestro] prefork child {} exited", i);
            return true;
        });
        settle_given_back();
        if (waiting.empty()) return;
        std::this_thread::sleep_for(kExitPoll);
    }
}

void PreforkRun::let_go() {
    tables_->abandoned.store(true, std::memory_order_release);
    for (auto& entry : tables_->children) {
        std::lock_guard lock(entry->mutex);
        if (entry->process && !entry->process->reaped() && entry->process->pid > 0)
            ::kill(entry->process->pid, SIGKILL);
    }
    tables_->wake_dispatch();
    tables_->wake_writer();
}

}  // namespace kestro::worker::prefork
