#pragma once
// Where an asynchronous exception (a deadline's time-out, a stop's cancel) may not land: while the thread
// is inside an import that other threads may wait on, or in the import system's own locking. Landing in
// the body of a module being imported, it leaves that module half made, and every thread that waited for
// the import gets the half-made module ("module ... has no attribute ..."); landing as the import system
// takes or hands over a lock (a module's lock, its wake-up, the interpreter's import lock), it leaves that
// lock held, and every later import of the module, or every import at all, waits for ever.
//
// The thread holds a module lock for as long as its import runs (the module's body, the imports that body
// makes, the search for the module's file): the locks live in importlib's table of module locks, and each
// knows its owner. The steps just before and after (taking the interpreter's import lock to find the
// module lock, waiting for another thread's import of the module, letting the lock go) run in importlib's
// own code, the thread's innermost frame. Nowhere else is an import in the way of anyone: a module found
// imported already takes no lock.
#include <pybind11/pybind11.h>

namespace kestro::py::import_locks {

// The module whose lock class is _ModuleLock, and whose table _module_locks lists the locks.
inline constexpr const char* kImportSystem = "_frozen_importlib";

// With the interpreter lock held: whether thread `thread` (the interpreter's ident) owns a module lock.
bool owns(unsigned long thread);

// With the interpreter lock held: whether thread `thread` owns a module lock or its innermost frame is in
// the import system's own code.
bool owns_or_takes(unsigned long thread);

}  // namespace kestro::py::import_locks
