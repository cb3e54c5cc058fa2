#pragma once
// Raising a deadline's time-out or a stop's cancel in another thread, never inside logging
// (logging_frames.hpp says why). A thread found outside logging gets the interpreter's asynchronous
// exception at once. A thread found inside gets it on its way out of its next log handler: while an
// exception is held for any thread, logging.Handler.handle is wrapped, and the wrapper raises the held
// exception in its thread once the handler has let go of its lock (and the thread is out of every
// handler). A thread that logs all the time (one line per item, its interrupter always finding it in a
// handler's write) is so interrupted as its current or next record is written, not left to a later look
// that happens to find it outside. A handler class of its own `handle` goes without the wrapper; the
// raiser's repeat then raises the exception once a look finds the thread outside logging.
//
// The wrapper is in place only while an exception is held: no thread pays anything otherwise.
#include <pybind11/pybind11.h>

namespace kestro::py {

// With the interpreter lock held: raises exception type `type` in the thread with the interpreter's
// ident `thread`, now or, while it is inside logging, as it leaves it. A later call replaces what is
// still held. A thread not found gets nothing.
void raise_outside_logging(unsigned long thread, PyObject* type);

// With the interpreter lock held, in the thread with ident `thread` itself, once the run the exceptions
// were meant for has returned: drops what was raised into it and has not landed, pending or held back,
// so that none reaches what the thread runs next.
void drop_raises(unsigned long thread);

}  // namespace kestro::py
