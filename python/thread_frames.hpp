#pragma once
// Another thread's innermost Python frame, for the checks that decide whether an asynchronous exception
// may land in it now (logging_locks.hpp, import_locks.hpp).
#include <pybind11/pybind11.h>

#include <frameobject.h>

namespace kestro::py {

// With the interpreter lock held: the innermost Python frame of thread `thread` (the interpreter's
// ident), or null. A new reference.
PyFrameObject* innermost_frame(unsigned long thread);

}  // namespace kestro::py
