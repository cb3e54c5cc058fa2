#include "python/logging_locks.hpp"

#include <cstdlib>
#include <string_view>

#include "python/thread_frames.hpp"

namespace kestro::py::logging_locks {
namespace {

// A module already imported, or null: nothing here imports one (a thread holding a lock of logging's has
// imported it). A new reference.
PyObject* imported(const char* name) {
    PyObject* key = PyUnicode_FromString(name);
    PyObject* module = key ? PyImport_GetModule(key) : nullptr;
    Py_XDECREF(key);
    if (!module) PyErr_Clear();
    return module;
}

// A module's global, read from its dict (no module __getattr__ runs), or null. A new reference.
PyObject* module_global(PyObject* module, const char* name) {
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(module), name);  // borrowed
    return Py_XNewRef(found);
}

// Whether `lock` is an RLock owned by `thread`. Read through the RLock type's own repr, which gives the
// owner ("<locked _thread.RLock object owner=N count=M at 0x...>") whatever a subclass's repr says. A lock
// of another kind (logging makes none) knows no owner and is never taken for the thread's.
bool rlock_owned_by(PyObject* lock, PyTypeObject* rlock_type, unsigned long thread) {
    if (!lock || !PyObject_TypeCheck(lock, rlock_type) || !rlock_type->tp_repr) return false;
    PyObject* text = rlock_type->tp_repr(lock);
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    bool owned = false;
    if (utf8) {
        const std::string_view repr(utf8);
        constexpr std::string_view kOwner = " owner=";
        const auto at = repr.find(kOwner);
        owned = repr.starts_with("<locked ") && at != std::string_view::npos &&
                std::strtoul(utf8 + at + kOwner.size(), nullptr, 10) == thread;
    }
    Py_XDECREF(text);
    PyErr_Clear();
    return owned;
}

// A handler's lock, read from its instance dict (no property or __getattr__ of anyone's runs), or null.
// A new reference.
PyObject* handler_lock(PyObject* handler) {
    PyObject* dict = PyObject_GenericGetDict(handler, nullptr);
    PyObject* lock = dict ? Py_XNewRef(PyDict_GetItemString(dict, "lock")) : nullptr;
    Py_XDECREF(dict);
    PyErr_Clear();
    return lock;
}

// Whether one of the handlers logging knows (every one whose Handler.__init__ ran, in the weak references
// of logging._handlerList) has its lock owned by `thread`.
bool handler_lock_owned(PyObject* logging, PyTypeObject* rlock_type, unsigned long thread) {
    PyObject* list = module_global(logging, "_handlerList");
    // A copy: the handlers' dicts are read with allocations between, which may run a collection.
    PyObject* refs = list && PyList_Check(list) ? PyList_GetSlice(list, 0, PY_SSIZE_T_MAX) : nullptr;
    Py_XDECREF(list);
    bool owned = false;
    for (Py_ssize_t i = 0; refs && !owned && i < PyList_GET_SIZE(refs); ++i) {
        PyObject* ref = PyList_GET_ITEM(refs, i);
        if (!PyWeakref_Check(ref)) continue;
        PyObject* handler = Py_NewRef(PyWeakref_GetObject(ref));
        if (handler != Py_None) {
            PyObject* lock = handler_lock(handler);
            owned = rlock_owned_by(lock, rlock_type, thread);
            Py_XDECREF(lock);
        }
        Py_DECREF(handler);
    }
    Py_XDECREF(refs);
    PyErr_Clear();
    return owned;
}

bool text_equals(PyObject* text, std::string_view expected) {
    Py_ssize_t size = 0;
    const char* utf8 = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (!utf8) PyErr_Clear();
    return utf8 && std::string_view(utf8, static_cast<std::size_t>(size)) == expected;
}

bool in_logging_module(PyFrameObject* frame) {
    PyObject* globals = PyFrame_GetGlobals(frame);
    const bool in_logging =
        globals && PyDict_Check(globals) && text_equals(PyDict_GetItemString(globals, "__name__"), "logging");
    Py_XDECREF(globals);
    return in_logging;
}

// Whether `frame` runs code that takes one of logging's locks, between its start and the lock's handing
// over (or just after, before it returns): an `acquire` (Handler.acquire, or a handler class's own called
// from logging, as Handler.handle calls it) or logging's _acquireLock.
bool takes_lock(PyFrameObject* frame) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    const bool acquire = text_equals(code->co_name, "acquire");
    const bool module_lock = text_equals(code->co_name, "_acquireLock");
    Py_DECREF(code);
    if (!acquire && !module_lock) return false;
    if (in_logging_module(frame)) return true;
    if (!acquire) return false;
    PyFrameObject* caller = PyFrame_GetBack(frame);
    const bool called_from_logging = caller && in_logging_module(caller);
    Py_XDECREF(caller);
    return called_from_logging;
}

}  // namespace

bool owns(unsigned long thread) {
    PyObject* logging = imported("logging");
    if (!logging) return false;
    PyObject* thread_module = imported("_thread");
    PyObject* rlock_type = thread_module ? module_global(thread_module, "RLock") : nullptr;
    Py_XDECREF(thread_module);
    bool owned = false;
    if (rlock_type && PyType_Check(rlock_type)) {
        const auto type = reinterpret_cast<PyTypeObject*>(rlock_type);
        PyObject* module_lock = module_global(logging, "_lock");
        owned = rlock_owned_by(module_lock, type, thread) || handler_lock_owned(logging, type, thread);
        Py_XDECREF(module_lock);
    }
    Py_XDECREF(rlock_type);
    Py_DECREF(logging);
    return owned;
}

bool owns_or_takes(unsigned long thread) {
    PyFrameObject* frame = innermost_frame(thread);
    const bool taking = frame && takes_lock(frame);
    Py_XDECREF(frame);
    return taking || owns(thread);
}

}  // namespace kestro::py::logging_locks
