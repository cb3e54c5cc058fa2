#pragma once
// Where an asynchronous exception (a deadline's time-out, a stop's cancel) may not land: inside the
// logging package. Raised as a handler's lock is handed to the thread, before the `try` that releases
// it, the exception leaves the lock held by a thread that moved on, and every later log call through
// that handler, the worker's own log thread and the interpreter's exit (logging's shutdown takes the
// same lock) wait for it for ever. So a raiser looks first and, while the thread is anywhere inside
// logging, holds the exception back until the thread leaves its handler (async_raise.hpp).
#include <pybind11/pybind11.h>

#include <string_view>

namespace kestro::py {
namespace logging_frames {

// Whether a frame's globals are those of a module of the logging package. The module's name, not its
// file, decides: a path may be relative, a symlink or a zip entry.
inline bool logging_module(PyObject* globals) {
    if (!globals || !PyDict_Check(globals)) return false;
    PyObject* name = PyDict_GetItemString(globals, "__name__");  // borrowed
    if (!name || !PyUnicode_Check(name)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    const std::string_view module(text, static_cast<std::size_t>(size));
    return module == "logging" || module.starts_with("logging.");
}

inline bool frame_in_logging(PyFrameObject* frame) {
    PyObject* globals = PyFrame_GetGlobals(frame);
    const bool found = logging_module(globals);
    Py_XDECREF(globals);
    return found;
}

// Whether `frame` (a new reference, released here; or null) or one of its callers belongs to logging.
inline bool chain_in_logging(PyFrameObject* frame) {
    while (frame) {
        if (frame_in_logging(frame)) {
            Py_DECREF(frame);
            return true;
        }
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return false;
}

// With the interpreter lock held: whether the thread of `state` has a frame of the logging package
// (logging, logging.handlers, ...) among its current Python frames.
inline bool frames_in_logging(PyThreadState* state) { return chain_in_logging(PyThreadState_GetFrame(state)); }

}  // namespace logging_frames

}  // namespace kestro::py
