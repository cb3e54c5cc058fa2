#include "python/thread_frames.hpp"

namespace kestro::py {

// Another thread's frame is read through the interpreter's own list of frames, which is walked under the
// runtime's lock: a thread list walked without it races with threads being started.
PyFrameObject* innermost_frame(unsigned long thread) {
    PyThreadState* current = PyThreadState_Get();
    if (current->thread_id == thread) return PyThreadState_GetFrame(current);
    PyObject* frames = _PyThread_CurrentFrames();
    PyObject* key = frames ? PyLong_FromUnsignedLong(thread) : nullptr;
    PyObject* frame = key ? PyDict_GetItemWithError(frames, key) : nullptr;  // borrowed
    Py_XINCREF(frame);
    Py_XDECREF(key);
    Py_XDECREF(frames);
    PyErr_Clear();
    return reinterpret_cast<PyFrameObject*>(frame);
}

}  // namespace kestro::py
