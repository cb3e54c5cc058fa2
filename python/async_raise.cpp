#include "python/async_raise.hpp"

#include <array>
#include <unordered_map>

#include "python/logging_locks.hpp"

namespace kestro::py {
namespace {

// Everything here is touched with the interpreter lock held only.

// The exception type held for each thread found holding a lock of logging's (owned references).
std::unordered_map<unsigned long, PyObject*>* g_held = new std::unordered_map<unsigned long, PyObject*>;

// A release of logging's, replaced by a wrapper while an exception is held: logging.Handler.release (a
// handler's lock) and logging._releaseLock (the module's own).
struct Release {
    const char* name;
    bool method;                   // bound as a method (the class's), or a plain function (the module's)
    PyObject* owner = nullptr;     // logging.Handler or the logging module
    PyObject* original = nullptr;  // the release the wrapper replaced
    PyObject* wrapper = nullptr;   // while installed
};
std::array<Release, 2> g_releases{{{"release", true}, {"_releaseLock", false}}};

// The entry `name` of the owner's own dict (borrowed): a class's or a module's.
PyObject* own_entry(const Release& r) {
    PyObject* dict = r.method ? reinterpret_cast<PyTypeObject*>(r.owner)->tp_dict : PyModule_GetDict(r.owner);
    return PyDict_GetItemString(dict, r.name);
}

void uninstall() {
    for (Release& r : g_releases) {
        if (!r.wrapper) continue;
        // Put back only over our own wrapper: a later patch of the application's stays.
        if (own_entry(r) == r.wrapper && PyObject_SetAttrString(r.owner, r.name, r.original) < 0) PyErr_Clear();
        Py_CLEAR(r.wrapper);
        Py_CLEAR(r.original);
        Py_CLEAR(r.owner);
    }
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

// A release of logging's while an exception is held: the release itself, then, once the thread holds no
// lock of logging's any more (a handler that logs, or logs under the module's lock, holds two), the held
// exception. It goes ahead of one the thread had on its way (an `emit` that raised, released from
// Handler.handle's `finally`), which the handler's caller might catch.
// `original` is the release it wraps: a bound wrapper kept by a caller outlives the wrapper's time in place.
PyObject* release_then_raise(PyObject* original, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* out = PyObject_Vectorcall(original, args, static_cast<std::size_t>(nargs), nullptr);
    if (!out) return out;  // the lock's own failure
    const unsigned long thread = PyThread_get_thread_ident();
    if (!g_held->contains(thread) || logging_locks::owns(thread)) return out;
    PyObject* type = take_held(thread);
    Py_DECREF(out);
    PyErr_SetNone(type);
    Py_DECREF(type);
    return nullptr;
}

PyMethodDef g_wrapper_def{"release", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&release_then_raise)),
                          METH_FASTCALL, "A release of logging's, then the exception held for this thread."};

// Puts the wrappers in place of logging's releases; false when they cannot be. Runs no Python code of
// anyone's: the thread it is for holds a lock of logging's, so the package is imported already.
bool install() {
    if (g_releases[0].wrapper) return true;
    PyObject* name = PyUnicode_FromString("logging");
    PyObject* logging = name ? PyImport_GetModule(name) : nullptr;  // never imports
    Py_XDECREF(name);
    PyObject* handler = logging ? PyObject_GetAttrString(logging, "Handler") : nullptr;
    bool installed = handler != nullptr;
    for (Release& r : g_releases) {
        if (!installed) break;
        PyObject* owner = r.method ? handler : logging;
        PyObject* original = PyObject_GetAttrString(owner, r.name);
        PyObject* function = original ? PyCFunction_New(&g_wrapper_def, original) : nullptr;
        PyObject* wrapper = function && r.method ? PyInstanceMethod_New(function) : Py_XNewRef(function);
        Py_XDECREF(function);
        installed = wrapper && PyObject_SetAttrString(owner, r.name, wrapper) == 0;
        if (!installed) {
            Py_XDECREF(wrapper);
            Py_XDECREF(original);
            break;
        }
        r.owner = Py_NewRef(owner);
        r.original = original;
        r.wrapper = wrapper;
    }
    Py_XDECREF(handler);
    Py_XDECREF(logging);
    if (!installed) {
        PyErr_Clear();
        uninstall();
    }
    return installed;
}

// Sets (or, with null, clears) the asynchronous exception of `state`'s own thread. PyThreadState_SetAsyncExc
// finds its thread by ident, taking the newest state that has it, and a thread starting another
// (threading.Thread.start) makes the new thread's state itself, which bears the starter's ident until the
// new thread runs: an exception aimed at the starter by its ident would land in the new thread at its
// first line instead, and kill it before it tells its starter it runs, which then waits for it for ever.
// So the exception is set in the thread's own state, and the interpreter told of it through the ident,
// with nothing (clearing what the state found first holds: the thread's own, or one in the way, itself
// aimed at the starter).
void set_async_exc(PyThreadState* state, PyObject* type) {
    PyThreadState_SetAsyncExc(state->thread_id, nullptr);
    Py_XSETREF(state->async_exc, Py_XNewRef(type));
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

void raise_outside_logging_locks(PyThreadState* state, PyObject* type) {
    const unsigned long thread = state->thread_id;
    if (!logging_locks::owns_or_takes(thread)) {
        Py_XDECREF(take_held(thread));  // raised now: nothing is left to hold
        set_async_exc(state, type);
        return;
    }
    // Should the wrappers not go in, the raiser's repeat raises it once a look finds the lock let go.
    if (!install()) return;
    auto [it, added] = g_held->try_emplace(thread, nullptr);
    Py_XSETREF(it->second, Py_NewRef(type));
}

void drop_raises(PyThreadState* state) {
    Py_XDECREF(take_held(state->thread_id));
    if (state != PyThreadState_Get()) {
        set_async_exc(state, nullptr);  // another thread's
        return;
    }
    if (!state->async_exc) return;
    take_pending();
    if (state->async_exc) set_async_exc(state, nullptr);
}

}  // namespace kestro::py
