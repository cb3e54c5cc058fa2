#pragma once
// Threads other than the interpreter's own and the interpreter's exit.
//
// Once finalization has begun, CPython ends any other thread that wants the interpreter lock with
// pthread_exit. That unwinds the thread's stack: every C++ frame on it then drops its Python
// references without the lock, on an interpreter being torn down (a crash), and an unwinding out of a
// destructor, such as the one that takes the lock back after a blocking call, ends the process. A job
// still running when its worker gave up waiting for it meets this when the script ends. So:
// - a pool thread touches the interpreter only inside an InterpreterSection; the exit (a hook that runs
//   before finalization begins) closes the sections and waits, boundedly, for those still open;
// - the task call itself may last for ever, so it runs outside any section, through call_task;
// - a thread ended inside the task call or inside a GilRelease, or coming back from the task call
//   after the exit began, is parked for the rest of the process instead of unwound.
#include <pybind11/pybind11.h>

namespace kestro::py {

namespace pyb = pybind11;

// Registers the exit hook, once per process. Called with the interpreter lock held.
void watch_interpreter_exit();

class InterpreterSection {
public:
    InterpreterSection();
    ~InterpreterSection();
    InterpreterSection(const InterpreterSection&) = delete;
    InterpreterSection& operator=(const InterpreterSection&) = delete;

    // False once the interpreter is exiting: the thread must not touch it at all.
    explicit operator bool() const { return open_; }

private:
    bool open_;
};

// fn(*args, **kwargs), called from inside an open section with the interpreter lock held. Returns
// only with the section open and the lock held again; a Python error comes out as error_already_set.
pyb::object call_task(pyb::handle fn, pyb::handle args, pyb::handle kwargs = {});

// fn(*args) by vectorcall, with the interpreter lock held, in a thread that runs Python work outside any
// section (an executor's daemon thread): ended there by the interpreter's exit, the thread is parked
// instead of unwound through the caller's native frames.
PyObject* vectorcall_or_park(PyObject* fn, PyObject* const* args, std::size_t nargs, PyObject* kwnames);

// The interpreter lock let go for a blocking native call, and taken back at the end of the scope.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Runs `body` with the interpreter lock released and returns its result; for storage calls that
// may block.
template <class F>
auto without_gil(F&& body) -> decltype(body()) {
    GilRelease released;
    return body();
}

}  // namespace kestro::py
