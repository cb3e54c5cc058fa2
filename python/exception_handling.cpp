#include "python/exception_handling.hpp"

#include <vector>

#include "python/call_frame.hpp"
#include "python/class_setup.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

// Bounds on the chains walked: a `__context__` cycle, or an await chain a task builds without end, must
// not hold the caller.
constexpr int kContextLinks = 64;
constexpr int kAwaitLinks = 256;

bool of_types(PyObject* exc, std::span<PyObject* const> types) {
    for (PyObject* type : types)
        if (Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(type))) return true;
    return false;
}

// Whether `exc` (borrowed; null or None for nothing) or an exception in its `__context__` chain is of
// one of `types`.
bool handled_is(PyObject* exc, std::span<PyObject* const> types) {
    if (!exc || exc == Py_None || !PyExceptionInstance_Check(exc)) return false;
    if (of_types(exc, types)) return true;
    PyObject* link = PyException_GetContext(exc);  // new reference, or null
    for (int n = 0; link && n < kContextLinks; ++n) {
        if (of_types(link, types)) {
            Py_DECREF(link);
            return true;
        }
        PyObject* next = PyExceptionInstance_Check(link) ? PyException_GetContext(link) : nullptr;
        Py_DECREF(link);
        link = next;
    }
    Py_XDECREF(link);
    return false;
}

// The coroutine or generator `obj` awaits or delegates to, or null (a new reference). Read through the
// types' own getters, which run no Python code.
PyObject* awaited_by(PyObject* obj) {
    const char* name = PyCoro_CheckExact(obj) ? "cr_await" : "gi_yieldfrom";
    PyObject* next = PyObject_GetAttrString(obj, name);
    if (!next) PyErr_Clear();
    return next;
}

bool generator_like(PyObject* obj) { return PyCoro_CheckExact(obj) || PyGen_Check(obj); }

pyb::object add_handling(pyb::module_& module) {
    static const ParameterList params{nullptr, "_handling", {"coro", "types"}, 2};
    return def_function(
        module, params,
        "_handling(coro, types)\n--\n\nWhether the suspended coroutine `coro`, or one it awaits, handles an "
        "exception of exactly one of `types` (a tuple), or one that exception led to.",
        [](const Frame& f) {
            pyb::handle types = f.slot(1);
            if (!PyTuple_Check(types.ptr())) raise_not_instance(types, "PyTuple");
            std::vector<PyObject*> wanted;
            for (pyb::handle t : pyb::reinterpret_borrow<pyb::tuple>(types))
                if (PyType_Check(t.ptr())) wanted.push_back(t.ptr());
            return coroutine_handles(f.slot(0).ptr(), wanted);
        });
}

MemberRegistration handling_registration(Member::Handling, "_handling", add_handling, Listing::Private);

}  // namespace

bool thread_handles(PyThreadState* state, std::span<PyObject* const> types, bool coroutines_only) {
    for (_PyErr_StackItem* item = state->exc_info; item; item = item->previous_item) {
        // The thread's own entry is always the last.
        if (coroutines_only && item == &state->exc_state) break;
        if (handled_is(item->exc_value, types)) return true;
    }
    return false;
}

bool coroutine_handles(PyObject* coro, std::span<PyObject* const> types) {
    PyObject* at = Py_XNewRef(coro);
    bool handling = false;
    for (int n = 0; at && !handling && generator_like(at) && n < kAwaitLinks; ++n) {
        // A coroutine's entry has the generator's layout.
        handling = handled_is(reinterpret_cast<PyGenObject*>(at)->gi_exc_state.exc_value, types);
        PyObject* next = handling ? nullptr : awaited_by(at);
        Py_DECREF(at);
        at = next;
    }
    Py_XDECREF(at);
    return handling;
}

}  // namespace kestro::py
