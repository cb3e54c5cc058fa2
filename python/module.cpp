// Entry point of kestro._kestro: one multi-phase module whose execution step adds every member.
#include <Python.h>

#include <map>
#include <utility>

#include "python/call_frame.hpp"
#include "python/class_setup.hpp"
#include "python/registry.hpp"

namespace kestro::py {

namespace {

struct Entry {
    const char* name;
    MemberFactory factory;
    Listing listing;
};

// Built on first use, so a registration made by a static initialiser in any source file finds the
// table ready, whatever order those files are initialised in. The int key keeps the members sorted
// by position.
std::map<int, Entry>& members() {
    static std::map<int, Entry> table;
    return table;
}

int module_exec(PyObject* raw) {
    if (!PyModule_Check(raw)) {
        PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
        return -1;
    }
    try {
        auto module = pyb::reinterpret_borrow<pyb::module_>(raw);
        install_panic_translator();
        add_registered_members(module);
        return 0;
    } catch (pyb::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        // A Python error already set is kept. Otherwise the C++ message becomes a RuntimeError,
        // because returning -1 with no error set would surface as a SystemError.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kestro", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// A position already in the table keeps its first entry, as emplace does not overwrite.
MemberRegistration::MemberRegistration(Member position, const char* name, MemberFactory factory, Listing listing) {
    members().emplace(static_cast<int>(position), Entry{name, std::move(factory), listing});
}

void add_registered_members(pyb::module_& module) {
    pyb::list all;
    // The module holds this same list, so names appended in the loop show up in __all__ without
    // setting it again.
    module.attr("__all__") = all;
    for (auto& [position, entry] : members()) {
        pyb::object value = entry.factory(module);
        if (PyType_Check(value.ptr())) finish_class(value);
        if (entry.listing == Listing::Public) all.append(pyb::str(entry.name));
        module.attr(entry.name) = value;
    }
}

}  // namespace kestro::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kestro() {
    return PyModuleDef_Init(&kestro::py::module_def);
}
