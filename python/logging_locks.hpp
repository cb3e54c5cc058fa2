#pragma once
// Where an asynchronous exception (a deadline's time-out, a stop's cancel) may not land: while the thread
// holds a lock of the logging package (a handler's, taken by Handler.acquire, or the module's own,
// logging._lock) or is in logging's own code that takes one. Raised as the lock is handed to the thread,
// before the `try` that releases it, the exception leaves the lock held by a thread that moved on, and
// every later log call through that handler, the worker's own log thread and the interpreter's exit
// (logging's shutdown takes the same locks) wait for it for ever. Anywhere else in logging (a record below
// a level or that no handler takes, a filter, a handler's `handle` of its own outside the lock) it is as
// safe as in the thread's own code.
//
// A lock is known as the thread's from the lock itself: logging's locks are RLocks, which know their
// owner. The thread's frames tell only the step before that: its innermost frame in an `acquire` of
// logging's or one logging calls (a handler class's own), or in _acquireLock, which may be waiting for the
// lock, and gets it with no check of the interpreter between.
#include <pybind11/pybind11.h>

namespace kestro::py::logging_locks {

// With the interpreter lock held: whether thread `thread` (the interpreter's ident) owns a lock of the
// logging package.
bool owns(unsigned long thread);

// With the interpreter lock held: whether thread `thread` owns a lock of the logging package or its
// innermost frame is in logging's code that takes one.
bool owns_or_takes(unsigned long thread);

}  // namespace kestro::py::logging_locks
