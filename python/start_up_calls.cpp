#include "python/start_up_calls.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/util/call_bound.hpp"
#include "python/call_frame.hpp"
#include "python/interpreter_exit.hpp"

namespace kestro::py {

void StartUpCalls::look() {
    if (run_state_->shutdown_requested() || stop_requests_.holds_kept()) give_up_.store(true, std::memory_order_release);
    // A handler that raises (Python's own SIGINT handler) stops the start-up; its exception is raised by
    // run_worker once the call has given up, and only the first one.
    if (PyErr_CheckSignals() != 0) {
        pyb::error_already_set e;
        stop_requests_.keep(e);
        give_up_.store(true, std::memory_order_release);
    }
    // The handler may have called request_shutdown() just now.
    if (run_state_->shutdown_requested()) give_up_.store(true, std::memory_order_release);
}

bool StartUpCalls::stop_asked() {
    look();
    return give_up_.load(std::memory_order_acquire);
}

void StartUpCalls::run_erased(const std::function<void()>& call) {
    look();
    // On this thread's stack: the call's thread is joined before it goes.
    struct {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr failure;
    } outcome;
    std::thread thread;
    try {
        thread = std::thread([&] {
            pthread_setname_np(pthread_self(), "kestro-start");  // at most 15 characters
            try {
                const CallBound bound(&give_up_);
                call();
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            std::lock_guard lock(outcome.mutex);
            outcome.done = true;
            outcome.ended.notify_one();
        });
    } catch (const std::system_error& e) {
        raise(PyExc_RuntimeError, fmt::format("failed to spawn thread: {}", e.what()));
    }
    for (;;) {
        bool done = false;
        {
            GilRelease released;
            std::unique_lock lock(outcome.mutex);
            done = outcome.ended.wait_for(lock, CallBound::kLook, [&] { return outcome.done; });
        }
        if (done) break;
        look();
    }
    {
        GilRelease released;
        thread.join();
    }
    if (outcome.failure) std::rethrow_exception(outcome.failure);
}

bool StartUpCalls::pause(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!stop_asked()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        GilRelease released;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, CallBound::kLook));
    }
    return false;
}

}  // namespace kestro::py
