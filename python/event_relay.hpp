#pragma once
// A worker run's events and middleware hooks, raised on a thread of their own. Listeners and hooks are
// the user's code: one that blocks holds back the events queued after it, never the result loop that
// stores outcomes. Events are raised one at a time in the order they were sent, the interpreter lock
// held only while Python runs.
//
// A stop request a listener raises there (KeyboardInterrupt, SystemExit) is handed to the result loop,
// which ends the call with it as with one raised on its own thread. The thread shares ownership of its
// queue: a relay that gave up waiting lets its thread go, and the thread ends once the listener it is
// in returns, raising nothing more.
#include <pybind11/pybind11.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/scheduler/job_result.hpp"
#include "core/util/deadline.hpp"

namespace kestro::py {

namespace pyb = pybind11;

class EventRelay {
public:
    // Starts the thread; std::system_error when it cannot.
    EventRelay();
    // With the interpreter lock held. A thread still running is let go, its queued events dropped.
    ~EventRelay();
    EventRelay(const EventRelay&) = delete;
    EventRelay& operator=(const EventRelay&) = delete;

    // Queues events, oldest first; never waits for a listener. Called without the interpreter lock.
    void send(std::vector<ResultOutcome> events);

    // With the interpreter lock held: raises the first stop request a listener raised since the last
    // call, if any.
    void raise_handed();

    // With the interpreter lock held: waits, the lock released, until every queued event is raised and
    // the thread has ended, at most until `deadline`; then the thread is let go, the events it has not
    // raised dropped and counted in the log. A pending signal (a Ctrl-C) ends the wait the same way and
    // is raised.
    void finish(Deadline deadline);

    // What the thread shares with its owner (event_relay.cpp).
    struct Shared;

private:
    void let_go(const char* why);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kestro::py
