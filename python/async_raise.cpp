#include "python/async_raise.hpp"

#include <unordered_map>

#include "python/logging_frames.hpp"

namespace kestro::py {
namespace {

// Everything here is touched with the interpreter lock held only.

// The exception type held for each thread found inside logging (owned references).
std::unordered_map<unsigned long, PyObject*>* g_held = new std::unordered_map<unsigned long, PyObject*>;
// logging.Handler, the `handle` our wrapper replaced, and the wrapper itself, while it is installed.
PyObject* g_handler_class = nullptr;
PyObject* g_original_handle = nullptr;
PyObject* g_wrapper = nullptr;
// How deep each thread is in handlers reached through the wrapper (a handler that logs itself).
thread_local int t_handle_depth = 0;

void uninstall() {
    if (!g_wrapper) return;
    // Put back only over our own wrapper (the class's own entry: looked up through the class, the
    // wrapper gives the function it wraps): a later patch of the application's stays.
    PyObject* now = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(g_handler_class)->tp_dict, "handle");
    if (now == g_wrapper && PyObject_SetAttrString(g_handler_class, "handle", g_original_handle) < 0) PyErr_Clear();
    Py_CLEAR(g_wrapper);
    Py_CLEAR(g_original_handle);
    Py_CLEAR(g_handler_class);
}

// The exception held for the calling thread, taken out of the hold (a new reference), or null.
PyObject* take_held(unsigned long thread) {
    auto it = g_held->find(thread);
    if (it == g_held->end()) return nullptr;
    PyObject* type = it->second;
    g_held->erase(it);
    if (g_held->empty()) uninstall();
    return type;
}

// Handler.handle while an exception is held: the handler's own, then, once it has let go of its lock
// and the thread is out of every handler, the held exception.
// `original` is the handle it wraps: a bound wrapper kept by a caller outlives the wrapper's time in place.
PyObject* handle_then_raise(PyObject* original, PyObject* const* args, Py_ssize_t nargs) {
    ++t_handle_depth;
    PyObject* out = PyObject_Vectorcall(original, args, static_cast<std::size_t>(nargs), nullptr);
    --t_handle_depth;
    if (!out || t_handle_depth > 0) return out;  // an exception of its own goes first
    PyObject* type = take_held(PyThread_get_thread_ident());
    if (!type) return out;
    Py_DECREF(out);
    PyErr_SetNone(type);
    Py_DECREF(type);
    return nullptr;
}

PyMethodDef g_wrapper_def{"handle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handle_then_raise)),
                          METH_FASTCALL, "Handler.handle, then the exception held for this thread."};

// Puts the wrapper in place of logging.Handler.handle; false when it cannot be. Runs no Python code of
// anyone's: the thread it is for is inside logging, so the package is imported already.
bool install() {
    if (g_wrapper) return true;
    PyObject* name = PyUnicode_FromString("logging");
    PyObject* logging = name ? PyImport_GetModule(name) : nullptr;  // never imports
    Py_XDECREF(name);
    PyObject* handler = logging ? PyObject_GetAttrString(logging, "Handler") : nullptr;
    Py_XDECREF(logging);
    PyObject* original = handler ? PyObject_GetAttrString(handler, "handle") : nullptr;
    PyObject* function = original ? PyCFunction_New(&g_wrapper_def, original) : nullptr;
    PyObject* wrapper = function ? PyInstanceMethod_New(function) : nullptr;  // binds as a method does
    Py_XDECREF(function);
    if (!wrapper || PyObject_SetAttrString(handler, "handle", wrapper) < 0) {
        PyErr_Clear();
        Py_XDECREF(wrapper);
        Py_XDECREF(original);
        Py_XDECREF(handler);
        return false;
    }
    g_handler_class = handler;
    g_original_handle = original;
    g_wrapper = wrapper;
    return true;
}

// Whether the thread (alive, with a Python frame) is inside the logging package. Its frame is read through
// the interpreter's own list of frames, which is walked under the runtime's lock: a thread list walked
// without it races with threads being started.
bool thread_in_logging(unsigned long thread) {
    PyThreadState* current = PyThreadState_Get();
    if (current->thread_id == thread) return logging_frames::frames_in_logging(current);
    PyObject* frames = _PyThread_CurrentFrames();
    if (!frames) {
        PyErr_Clear();
        return false;
    }
    PyObject* key = PyLong_FromUnsignedLong(thread);
    PyObject* frame = key ? PyDict_GetItemWithError(frames, key) : nullptr;  // borrowed
    Py_XDECREF(key);
    PyErr_Clear();
    const bool inside = frame && logging_frames::chain_in_logging(reinterpret_cast<PyFrameObject*>(Py_NewRef(frame)));
    Py_DECREF(frames);
    return inside;
}

// Lets the calling thread take its pending asynchronous exception as the interpreter takes any, at the
// start of a bit of code, and drops it. Cleared by hand (PyThreadState_SetAsyncExc with no exception),
// it would leave the interpreter's flag for it set with nobody to take it: every thread would then find
// the flag at each check, and one under a profiler or tracer (cProfile, coverage) spins at its next call.
void take_pending() {
    static PyObject* code = Py_CompileString("None", "<kestro>", Py_eval_input);  // lives for the process
    static PyObject* globals = PyDict_New();
    if (!code || !globals) {
        PyErr_Clear();
        return;
    }
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);  // the run's own exception, if it raised
    Py_XDECREF(PyEval_EvalCode(code, globals, globals));
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace

void raise_outside_logging(unsigned long thread, PyObject* type) {
    if (!thread_in_logging(thread)) {
        Py_XDECREF(take_held(thread));  // raised now: nothing is left to hold
        PyThreadState_SetAsyncExc(thread, type);
        return;
    }
    // Should the wrapper not go in, the raiser's repeat raises it once a look finds the thread outside.
    if (!install()) return;
    auto [it, added] = g_held->try_emplace(thread, nullptr);
    Py_XSETREF(it->second, Py_NewRef(type));
}

void drop_raises(unsigned long thread) {
    Py_XDECREF(take_held(thread));
    PyThreadState* current = PyThreadState_Get();
    if (current->thread_id != thread) {
        // Another thread's, cleared under the runtime's lock.
        PyThreadState_SetAsyncExc(thread, nullptr);
        return;
    }
    if (!current->async_exc) return;
    take_pending();
    if (current->async_exc) PyThreadState_SetAsyncExc(thread, nullptr);
}

}  // namespace kestro::py
