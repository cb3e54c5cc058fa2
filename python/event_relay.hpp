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

#include <chrono>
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

    // The three ends of a worker's stop, each with the interpreter lock held and the lock released while it
    // waits. Whatever a wait gives up is dropped: the thread is let go (it ends once the listener it is in
    // returns) and the events it has not raised are counted in one warning. A pending signal (a Ctrl-C)
    // during a wait lets the thread go the same way and is raised.
    //
    // The normal stop: waits until every queued event is raised and the thread has ended, for `within` in
    // all, however the listeners go: slow listeners behind a long backlog would otherwise hold the stop
    // for as long as the backlog lasts.
    void finish(std::chrono::milliseconds within);
    // An interrupted stop: the same wait, ended at `deadline` whatever the listeners do.
    void finish_within(Deadline deadline);
    // A stop that may not wait at all: lets the thread go now.
    void drop(const char* why);

    // What the thread shares with its owner (event_relay.cpp).
    struct Shared;

private:
    void wait_for_end(Deadline deadline, const char* why);
    void let_go(const char* why);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kestro::py
