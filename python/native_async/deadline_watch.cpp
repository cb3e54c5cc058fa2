#include "python/native_async/deadline_watch.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "python/interpreter_exit.hpp"
#include "python/async_raise.hpp"

namespace kestro::py {
namespace {

using namespace std::chrono_literals;

// How long a job that swallowed its time-out runs before it is raised again.
constexpr auto kRaiseAgain = 1s;

pyb::object timeout_error_type() {
    try {
        return pyb::module_::import("kestro.exceptions").attr("TaskTimeoutError");
    } catch (pyb::error_already_set&) {
        return pyb::reinterpret_borrow<pyb::object>(PyExc_TimeoutError);
    }
}

}  // namespace

DeadlineWatch::~DeadlineWatch() {
    if (!thread_.joinable()) return;
    // The thread holds the watch while it runs: a last owner other than itself finds it ended.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

std::uint64_t DeadlineWatch::watch(const Job& job) {
    const auto deadline = attempt_deadline(job);
    if (!deadline) return 0;
    const auto at = deadline_after(std::chrono::milliseconds(saturating_sub(*deadline, now_ms())));
    const unsigned long thread = PyThread_get_thread_ident();
    std::uint64_t token = 0;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        token = ++last_token_;
        watched_.emplace(token, Watched{thread, at, false, job.id, job.task_name, job.timeout_ms});
        if (!running_) {
            if (thread_.joinable()) thread_.detach();  // past its loop, on its way out
            try {
                thread_ = std::thread([self = shared_from_this()] { self->run(); });
                running_ = true;
            } catch (const std::system_error& e) {
                watched_.erase(token);
                token = 0;
                failure = e.what();
            }
        } else if (at < wake_at_) {
            changed_.notify_one();
        }
    }
    if (!failure.empty())
        LOG_WARN(kPoolTarget, "[kestro] could not start the deadline watch; job {} runs without its timeout: {}",
                 job.id, failure);
    return token;
}

bool DeadlineWatch::unwatch(std::uint64_t token) {
    if (token == 0) return false;
    bool fired = false;
    unsigned long thread = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = watched_.find(token);
        if (it == watched_.end()) return false;
        fired = it->second.fired;
        thread = it->second.thread;
        watched_.erase(it);
        if (closed_ && watched_.empty()) changed_.notify_one();
    }
    // The watch raises only under the interpreter lock, which this thread has held since the entry went:
    // whatever is pending or held back now was meant for this run.
    if (fired) drop_raises(thread);
    return fired;
}

void DeadlineWatch::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_one();
}

bool DeadlineWatch::join_until(Deadline deadline) {
    close();
    std::thread thread;
    bool ended;
    {
        std::unique_lock lock(mutex_);
        ended = wait_until_deadline(ended_, lock, deadline, [&] { return !running_; });
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        if (ended) thread.join();
        else thread.detach();
    }
    return ended;
}

void DeadlineWatch::run() {
    pthread_setname_np(pthread_self(), "kestro-deadline");
    std::unique_lock lock(mutex_);
    while (!(closed_ && watched_.empty())) {
        const auto now = SteadyClock::now();
        std::vector<std::uint64_t> due;
        auto next = SteadyClock::time_point::max();
        for (const auto& [token, w] : watched_) {
            if (w.next <= now) due.push_back(token);
            else next = std::min(next, w.next);
        }
        if (due.empty()) {
            // A run watched from now on wakes the thread only when it is due before `next`.
            wake_at_ = next;
            if (next == SteadyClock::time_point::max()) changed_.wait(lock);
            else changed_.wait_until(lock, next);
            wake_at_ = SteadyClock::time_point::min();
            continue;
        }
        lock.unlock();
        const bool open = raise_in(due);
        lock.lock();
        if (!open) break;
    }
    running_ = false;
    // A watch whose owner is never freed (a Python object the interpreter's exit leaves) has nobody to
    // join its ended thread: the thread lets go of itself. A watch started again meanwhile holds a new one.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    ended_.notify_all();
}

bool DeadlineWatch::raise_in(const std::vector<std::uint64_t>& due) {
    InterpreterSection section;
    if (!section) return false;
    pyb::gil_scoped_acquire gil;
    const pyb::object type = timeout_error_type();
    std::vector<Watched> first;
    {
        std::lock_guard lock(mutex_);
        const auto again = SteadyClock::now() + kRaiseAgain;
        for (std::uint64_t token : due) {
            auto it = watched_.find(token);
            if (it == watched_.end()) continue;  // it returned meanwhile
            // Held back while the job holds a lock of logging's, and raised as it lets go. The run counts as
            // stopped at its deadline all the same.
            raise_outside_logging_locks(it->second.thread, type.ptr());
            if (!it->second.fired) first.push_back(it->second);
            it->second.fired = true;
            it->second.next = again;
        }
    }
    for (const auto& w : first)
        LOG_WARN(kPoolTarget, "[kestro] Task {}[{}] exceeded its {}ms timeout; raising TaskTimeoutError in its thread",
                 w.task_name, w.job_id, w.timeout_ms);
    return true;
}

}  // namespace kestro::py
