#pragma once
// Native log records reach Python's `logging` through the bridge that `_init_native_logging` installs.
// Outside a worker a record is handled on the thread that logs it, as Python's own records are. While a
// worker runs in the process, its native records, and the records of the package's own "kestro" logger,
// are handled on a thread of their own instead, one at a time in the order they were logged: a handler
// that blocks (a network handler whose server hangs) then holds back the records behind it, never a
// job, a stop or any wait of a stop, as the events thread holds back no stop (event_relay.hpp).
//
// At the end of its stop a worker waits a bounded time for the records logged until then. What is left
// is dropped and counted in one line on standard error, written without calling the handlers, one of
// which is blocked. A stop request that a handler raises on that thread (KeyboardInterrupt, SystemExit)
// is kept for every worker that runs, as one raised by a handler on a worker's own thread is
// (stop_request.hpp): the worker raises it at its next signal check.
#include <pybind11/pybind11.h>

#include "core/util/deadline.hpp"
#include "python/stop_request.hpp"

namespace kestro::py {

namespace pyb = pybind11;

class WorkerLogging {
public:
    // Open for one run_worker call, with the interpreter lock held: from here on records go to the
    // handlers' thread. `requests` is the run's and outlives this.
    explicit WorkerLogging(StopRequestScope& requests);
    // With the interpreter lock held. A run that ends without its stop's finish (a failed start) gives
    // the records it logged a short bounded wait, and raises nothing.
    ~WorkerLogging();
    WorkerLogging(const WorkerLogging&) = delete;
    WorkerLogging& operator=(const WorkerLogging&) = delete;

    // The end of the worker's stop, with the interpreter lock held and let go while it waits: the
    // records logged until now reach the handlers, until `deadline`. Past it the handlers' thread is let
    // go (it ends once the handler it is in returns) and the records it has not handled are dropped,
    // counted in one line naming `why`. A pending signal (a Ctrl-C) during the wait lets it go the same
    // way and is raised. Records logged afterwards are handled on the thread that logs them again,
    // unless another worker still runs.
    void finish(Deadline deadline, const char* why);

    // A handler's stop request, for the run to raise (from the handlers' thread, the interpreter lock held).
    void hand_stop_request(pyb::error_already_set& e) { requests_.keep(e); }

private:
    void close();

    StopRequestScope& requests_;
    bool open_ = true;
};

}  // namespace kestro::py
