#include "python/interpreter_exit.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include "core/util/log.hpp"

namespace kestro::py {
namespace {

constexpr std::string_view kTarget = "_kestro::interpreter_exit";
// Sections hold no user task, only the decoding, encoding and reporting around one: short. The bound
// keeps an exit from hanging on a payload's own code that never returns.
constexpr auto kExitWait = std::chrono::seconds(10);

struct Gate {
    std::mutex mutex;
    std::condition_variable emptied;
    std::size_t open = 0;
    bool exiting = false;
};

// Never destroyed: parked threads, and threads ending late, may still ask it during the process's
// own exit.
Gate& gate() {
    static Gate* g = new Gate;
    return *g;
}

bool enter() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.exiting) return false;
    ++g.open;
    return true;
}

void leave() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (--g.open == 0) g.emptied.notify_all();
}

[[noreturn]] void park_thread() {
    for (;;) pause();
}

// Called in a catch-all handler around a C call of the interpreter's: the forced unwind that ends a thread
// during finalization parks the thread; anything else goes on. The forced unwind is no C++ exception (no
// exception_ptr can hold it); caught as abi::__forced_unwind& it would bind the reference to no object.
[[noreturn]] void park_if_forced_unwind() {
    if (!std::current_exception()) park_thread();
    throw;
}

// Nothing with a destructor may live in this frame: when finalization ends the thread inside the
// call, the unwinding has to stop here, before it reaches a frame that holds Python references.
PyObject* call_or_park(PyObject* fn, PyObject* args, PyObject* kwargs) {
    try {
        return PyObject_Call(fn, args, kwargs);
    } catch (...) {
        park_if_forced_unwind();
    }
}

void close_at_exit() {
    Gate& g = gate();
    bool emptied;
    {
        pyb::gil_scoped_release released;
        std::unique_lock lock(g.mutex);
        g.exiting = true;
        emptied = g.emptied.wait_for(lock, kExitWait, [&] { return g.open == 0; });
    }
    if (!emptied)
        LOG_WARN(kTarget, "[kestro] a worker thread was still handling a job's data when the interpreter exited");
}

}  // namespace

void watch_interpreter_exit() {
    static bool registered = false;  // the interpreter lock guards it
    if (registered) return;
    pyb::module_::import("atexit").attr("register")(pyb::cpp_function(&close_at_exit));
    registered = true;
}

InterpreterSection::InterpreterSection() : open_(enter()) {}

InterpreterSection::~InterpreterSection() {
    if (open_) leave();
}

GilRelease::~GilRelease() {
    try {
        PyEval_RestoreThread(state_);
    } catch (...) {
        park_if_forced_unwind();
    }
}

// As call_or_park: nothing with a destructor in this frame.
PyObject* vectorcall_or_park(PyObject* fn, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    try {
        return PyObject_Vectorcall(fn, args, nargs, kwnames);
    } catch (...) {
        park_if_forced_unwind();
    }
}

pyb::object call_task(pyb::handle fn, pyb::handle args, pyb::handle kwargs) {
    leave();
    PyObject* out = call_or_park(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!enter()) {
        // The exit began while the task ran and waits for nobody now: give the lock up and stay out.
        (void)PyEval_SaveThread();
        park_thread();
    }
    if (!out) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::object>(out);
}

}  // namespace kestro::py
