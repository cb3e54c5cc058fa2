#pragma once
// Python runs a signal's handler only once the main thread is back in the interpreter, and the main
// thread of run_worker spends its time in store calls (the outcomes, the stop's writes) with the lock
// released. A store away holds such a call up to its own bounds (a connection checkout's 30 s, SQLite's
// busy wait), and a SIGTERM's handler (the request_shutdown() of a deploy) or a Ctrl-C would wait for
// it. While a watch is open, Python's C-level handler also writes each signal to a pipe of ours (its
// wakeup fd); a thread of ours reads it and sets the watch's flag, which the main thread's store calls
// look at as their CallBound (core/util/call_bound.hpp): they give up, what they owed is kept to be
// written again, and the thread runs the handler. The thread clears the flag before it runs the
// handlers (clear_before_handlers); a handler that asks no stop costs one given-up call, tried again.
//
// A wakeup fd set before (by the application) still gets every byte, and is set back at the end if
// nobody replaced ours meanwhile. Off the main thread (no handler ever runs there) no watch opens.
#include <atomic>
#include <optional>
#include <thread>

namespace kestro::py {

class SignalWatch {
public:
    // Called with the interpreter lock held, on the thread that runs the worker.
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The flag of the main thread's store calls: set once a signal arrived that no handler has run for.
    const std::atomic<bool>* arrived() const { return &arrived_; }
    // Just before the pending handlers run (PyErr_CheckSignals): a signal arriving after it sets the
    // flag again.
    void clear_before_handlers() { arrived_.store(false, std::memory_order_release); }

private:
    void watch(int previous);

    std::atomic<bool> arrived_{false};
    int previous_ = -1;  // the wakeup fd set before ours
    bool open_ = false;
    std::thread thread_;
};

}  // namespace kestro::py
