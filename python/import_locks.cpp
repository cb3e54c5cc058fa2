#include "python/import_locks.hpp"

#include "python/thread_frames.hpp"

namespace kestro::py::import_locks {
namespace {

// The import system's module, imported by the interpreter before any code of ours runs. A new reference.
PyObject* import_system() {
    PyObject* key = PyUnicode_FromString(kImportSystem);
    PyObject* module = key ? PyImport_GetModule(key) : nullptr;
    Py_XDECREF(key);
    if (!module) PyErr_Clear();
    return module;
}

// Whether `lock` (a _ModuleLock) is owned by `thread`: its `owner` is read from its instance dict, so no
// Python code of anyone's runs.
bool lock_owned_by(PyObject* lock, unsigned long thread) {
    PyObject* dict = PyObject_GenericGetDict(lock, nullptr);
    PyObject* owner = dict ? PyDict_GetItemString(dict, "owner") : nullptr;  // borrowed
    bool owned = false;
    if (owner && PyLong_Check(owner)) {
        const unsigned long id = PyLong_AsUnsignedLong(owner);
        owned = !PyErr_Occurred() && id == thread;
    }
    Py_XDECREF(dict);
    PyErr_Clear();
    return owned;
}

}  // namespace

bool owns(unsigned long thread) {
    PyObject* module = import_system();
    if (!module) return false;
    PyObject* table = PyDict_GetItemString(PyModule_GetDict(module), "_module_locks");  // borrowed
    // A copy: the locks' dicts are read with allocations between, which may run a collection, and a lock
    // collected takes its entry out of the table.
    PyObject* refs = table && PyDict_Check(table) ? PyDict_Values(table) : nullptr;
    bool owned = false;
    for (Py_ssize_t i = 0; refs && !owned && i < PyList_GET_SIZE(refs); ++i) {
        PyObject* ref = PyList_GET_ITEM(refs, i);
        if (!PyWeakref_Check(ref)) continue;
        PyObject* lock = Py_NewRef(PyWeakref_GetObject(ref));
        if (lock != Py_None) owned = lock_owned_by(lock, thread);
        Py_DECREF(lock);
    }
    Py_XDECREF(refs);
    Py_DECREF(module);
    PyErr_Clear();
    return owned;
}

bool owns_or_takes(unsigned long thread) {
    PyFrameObject* frame = innermost_frame(thread);
    bool taking = false;
    if (frame) {
        PyObject* module = import_system();
        PyObject* globals = PyFrame_GetGlobals(frame);
        taking = module && globals == PyModule_GetDict(module);
        Py_XDECREF(globals);
        Py_XDECREF(module);
        Py_DECREF(frame);
    }
    return taking || owns(thread);
}

}  // namespace kestro::py::import_locks
