#pragma once
// The pool's own threads and the interpreter's exit.
//
// Once finalization has begun, CPython ends any other thread that wants the interpreter lock with
// pthread_exit. That unwinds the thread's stack, and every C++ frame on it then drops its Python
// references without the lock, on an interpreter being torn down: a crash. A job still running when
// its worker gave up waiting for it meets exactly that when the script ends. So a pool thread touches
// the interpreter only inside an InterpreterSection; the exit (a hook that runs before finalization
// begins) closes the sections and waits, boundedly, for those still open. The task call itself may
// last for ever, so it runs outside any section, through call_task, and a thread ended during it, or
// coming back from it after the exit began, is parked for the rest of the process instead.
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

}  // namespace kestro::py
