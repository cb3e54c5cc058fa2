#pragma once
// Raising a deadline's time-out or a stop's cancel in another thread, never while it holds a lock of the
// logging package (logging_locks.hpp says why) or is inside an import (import_locks.hpp), and never into an
// event loop's own machinery (loop_machinery.hpp). A thread found in none of these gets the interpreter's
// asynchronous exception at once, where it is. A thread found holding a lock (or in logging's or the
// import system's code that takes one) gets it as it lets go of its last: while an exception is held for
// any thread, logging.Handler.release, logging._releaseLock and the import system's _ModuleLock.release
// are wrapped, and the wrapper raises the held exception in its thread once the release leaves it no such
// lock. A thread that logs all the time (one line per item, its interrupter always finding it in a
// handler's write) is so interrupted as its current record is written, not left to a later look that
// happens to find it outside; a thread inside an import, as the import ends, out of its `import`
// statement, the module imported whole for every thread that waited on it. A lock let go some other way
// (`with handler.lock:`), or an import left without a module lock of its own, goes without the wrapper;
// the raiser's repeat then raises the exception once a look finds the thread out. A thread found in an
// event loop's machinery gets nothing yet: it leaves it within a step, and the raiser looks again soon.
//
// The wrappers are in place only while an exception is held: no thread pays anything otherwise.
#include <pybind11/pybind11.h>

namespace kestro::py {

// What became of a raise.
enum class Raised {
    Now,        // set in the thread: it lands at the thread's next check of the interpreter's
    AtRelease,  // held back, and raised as the thread lets go of its last lock or its import ends
    Later,      // not raised: the thread is in an event loop's machinery (or the wrappers would not go in);
                // the caller raises it again at a look soon after
};

// With the interpreter lock held: raises exception type `type` in the thread whose state is `state`
// (one still among the interpreter's threads), now or, while it holds a lock of logging's or is inside an
// import, as it lets go. A later call replaces what is still held. The thread is found by its state, not
// its ident alone: a thread it is starting bears that ident too, for a while.
Raised raise_outside_locks(PyThreadState* state, PyObject* type);

// With the interpreter lock held, in the thread of `state` itself, once the run the exceptions were meant
// for has returned: drops what was raised into it and has not landed, pending or held back, so that none
// reaches what the thread runs next.
void drop_raises(PyThreadState* state);

}  // namespace kestro::py
