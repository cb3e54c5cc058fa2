#include "python/async_raise.hpp"

#include <array>
#include <unordered_map>

#include "python/import_locks.hpp"
#include "python/logging_locks.hpp"
#include "python/loop_machinery.hpp"

namespace kestro::py {
namespace {

// Everything here is touched with the interpreter lock held only.

// The exception type held for each thread found holding a lock of logging's or an import's (owned
// references).
std::unordered_map<unsigned long, PyObject*>* g_held = new std::unordered_map<unsigned long, PyObject*>;

// A release of a lock an exception is held back for, replaced by a wrapper while an exception is held:
// logging.Handler.release (a handler's lock), logging._releaseLock (the module's own) and the import
// system's _ModuleLock.release (a module's, let go as its import ends).
struct Release {
    const char* module;
    const char* cls;               // the class whose method it is, or null for the module's own function
    const char* name;
    PyObject* owner = nullptr;     // the class or the module
    PyObject* original = nullptr;  // the release the wrapper replaced
    PyObject* wrapper = nullptr;   // while installed
};
std::array<Release, 3> g_releases{{{"logging", "Handler", "release"},
                                   {"logging", nullptr, "_releaseLock"},
                                   {import_locks::kImportSystem, "_ModuleLock", "release"}}};

// Whether the thread still holds a lock that keeps an exception back.
bool holds_lock(unsigned long thread) { return logging_locks::owns(thread) || import_locks::owns(thread); }

// The entry `name` of the owner's own dict (borrowed): a class's or a module's.
PyObject* own_entry(const Release& r) {
    PyObject* dict = r.cls ? reinterpret_cast<PyTypeObject*>(r.owner)->tp_dict : PyModule_GetDict(r.owner);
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

// A release while an exception is held: the release itself, then, once the thread holds no lock of
// logging's or an import's any more (a handler that logs, or logs under the module's lock, holds two; an
// import holds its module's lock and those of the imports its module makes), the held exception. It goes
// ahead of one the thread had on its way (an `emit` that raised, released from Handler.handle's `finally`;
// an import that failed), which the caller might catch. Raised from a module lock's release, it comes
// out of the `import` statement, the module imported whole.
// `original` is the release it wraps: a bound wrapper kept by a caller outlives the wrapper's time in place.
PyObject* release_then_raise(PyObject* original, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* out = PyObject_Vectorcall(original, args, static_cast<std::size_t>(nargs), nullptr);
    if (!out) return out;  // the lock's own failure
    const unsigned long thread = PyThread_get_thread_ident();
    if (!g_held->contains(thread) || holds_lock(thread)) return out;
    PyObject* type = take_held(thread);
    Py_DECREF(out);
    PyErr_SetNone(type);
    Py_DECREF(type);
    return nullptr;
}

PyMethodDef g_wrapper_def{"release", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&release_then_raise)),
                          METH_FASTCALL, "A lock's release, then the exception held for this thread."};

// Puts a wrapper in place of each release whose module is imported and that has none yet; false when none
// is in place. Runs no Python code of anyone's and imports nothing: a thread holding a lock of logging's
// has imported it, and the import system is there from the interpreter's start.
bool install() {
    bool any = false;
    for (Release& r : g_releases) {
        if (r.wrapper) {
            any = true;
            continue;
        }
        PyObject* name = PyUnicode_FromString(r.module);
        PyObject* module = name ? PyImport_GetModule(name) : nullptr;  // never imports
        Py_XDECREF(name);
        PyObject* owner = module && r.cls ? PyObject_GetAttrString(module, r.cls) : Py_XNewRef(module);
        Py_XDECREF(module);
        PyObject* original = owner ? PyObject_GetAttrString(owner, r.name) : nullptr;
        PyObject* function = original ? PyCFunction_New(&g_wrapper_def, original) : nullptr;
        PyObject* wrapper = function && r.cls ? PyInstanceMethod_New(function) : Py_XNewRef(function);
        Py_XDECREF(function);
        if (!wrapper || PyObject_SetAttrString(owner, r.name, wrapper) < 0) {
            PyErr_Clear();
            Py_XDECREF(wrapper);
            Py_XDECREF(original);
            Py_XDECREF(owner);
            continue;
        }
        r.owner = owner;
        r.original = original;
        r.wrapper = wrapper;
        any = true;
    }
    return any;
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

Raised raise_outside_locks(PyThreadState* state, PyObject* type) {
    const unsigned long thread = state->thread_id;
    if (logging_locks::owns_or_takes(thread) || import_locks::owns_or_takes(thread)) {
        // Should the wrappers not go in, the raiser's next look raises it once it finds the lock let go.
        if (!install()) return Raised::Later;
        auto [it, added] = g_held->try_emplace(thread, nullptr);
        Py_XSETREF(it->second, Py_NewRef(type));
        return Raised::AtRelease;
    }
    Py_XDECREF(take_held(thread));  // raised now or at the next look: nothing is left to hold
    if (loop_machinery::inside(thread)) return Raised::Later;
    set_async_exc(state, type);
    return Raised::Now;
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
