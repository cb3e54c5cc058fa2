#include "python/exception_handling.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "python/call_frame.hpp"
#include "python/class_setup.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

// Bounds on the chains walked: a `__context__` cycle, or an await chain a task builds without end, must
// not hold the caller. The awaits are walked as a tree (a gather's children), each object once.
constexpr int kContextLinks = 64;
constexpr std::size_t kAwaitLinks = 4096;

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

bool generator_like(PyObject* obj) { return PyCoro_CheckExact(obj) || PyGen_Check(obj) || PyAsyncGen_CheckExact(obj); }

// The coroutine, generator or awaitable `obj` awaits or delegates to, or null (a new reference). Read
// through the types' own getters, which run no Python code.
PyObject* awaited_by(PyObject* obj) {
    const char* name = PyCoro_CheckExact(obj) ? "cr_await" : PyAsyncGen_CheckExact(obj) ? "ag_await" : "gi_yieldfrom";
    PyObject* next = PyObject_GetAttrString(obj, name);
    if (!next) PyErr_Clear();
    return next;
}

bool named(PyObject* obj, std::string_view name) { return name == Py_TYPE(obj)->tp_name; }

// What an async generator's `asend`/`athrow` awaitable, or a future's own `await` iterator, stands for
// (its generator, its future) is held in the object and shown by no attribute: it is read from the
// references the object reports to the collector, which is what gc.get_referents does.
bool holds_its_target(PyObject* obj) {
    return named(obj, "async_generator_asend") || named(obj, "async_generator_athrow") ||
           named(obj, "_asyncio.FutureIter");
}

bool future_like(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    const int found = PyObject_HasAttrString(type, "_asyncio_future_blocking");
    return found == 1;
}

int add_target(PyObject* referent, void* out) {
    if (referent && (PyAsyncGen_CheckExact(referent) || future_like(referent)))
        static_cast<std::vector<PyObject*>*>(out)->push_back(Py_NewRef(referent));
    return 0;
}

// Owned references of what the awaitable `at` waits on next, added to `todo`.
void add_awaited(PyObject* at, std::vector<PyObject*>& todo) {
    if (generator_like(at)) {
        if (PyObject* next = awaited_by(at)) todo.push_back(next);
        return;
    }
    if (holds_its_target(at)) {
        traverseproc traverse = Py_TYPE(at)->tp_traverse;
        if (PyType_IS_GC(Py_TYPE(at)) && traverse) (void)traverse(at, add_target, &todo);
        return;
    }
    if (!future_like(at)) return;
    // A task: its coroutine, and the future it waits for (the same one its coroutine's chain ends at, when
    // the future's iterator is the native one).
    if (PyObject* coro = PyObject_CallMethod(at, "get_coro", nullptr)) todo.push_back(coro);
    else PyErr_Clear();
    if (PyObject* waiter = PyObject_GetAttrString(at, "_fut_waiter")) todo.push_back(waiter);
    else PyErr_Clear();
    // A gather's future: the tasks it gathers.
    PyObject* children = PyObject_GetAttrString(at, "_children");
    if (!children) {
        PyErr_Clear();
        return;
    }
    if (PyList_Check(children))
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); ++i) todo.push_back(Py_NewRef(PyList_GET_ITEM(children, i)));
    Py_DECREF(children);
}

// Visits `awaitable` and what it awaits, down every branch, each object once, until `stop(object)` says
// so; true when it did.
template <class Stop>
bool walk_awaits(PyObject* awaitable, Stop stop) {
    std::vector<PyObject*> todo{Py_XNewRef(awaitable)};
    // Held until the walk ends, so that an object met again is known by its address.
    std::vector<PyObject*> seen;
    std::unordered_set<PyObject*> met;
    bool stopped = false;
    while (!todo.empty() && !stopped && seen.size() < kAwaitLinks) {
        PyObject* at = todo.back();
        todo.pop_back();
        if (!at || at == Py_None || !met.insert(at).second) {
            Py_XDECREF(at);
            continue;
        }
        seen.push_back(at);
        stopped = stop(at);
        if (!stopped) add_awaited(at, todo);
    }
    for (PyObject* o : todo) Py_XDECREF(o);
    for (PyObject* o : seen) Py_DECREF(o);
    return stopped;
}

bool task_like(PyObject* obj) { return future_like(obj) && PyObject_HasAttrString(obj, "get_coro") == 1; }

std::vector<PyObject*> wanted_types(pyb::handle types) {
    if (!PyTuple_Check(types.ptr())) raise_not_instance(types, "PyTuple");
    std::vector<PyObject*> wanted;
    for (pyb::handle t : pyb::reinterpret_borrow<pyb::tuple>(types))
        if (PyType_Check(t.ptr())) wanted.push_back(t.ptr());
    return wanted;
}

pyb::object add_handling(pyb::module_& module) {
    static const ParameterList params{nullptr, "_handling", {"awaitable", "types"}, 2};
    return def_function(
        module, params,
        "_handling(awaitable, types)\n--\n\nWhether the suspended task or coroutine `awaitable`, or one it awaits "
        "(down its chain of awaits, into the tasks, gathered tasks and async generators it waits on), handles an "
        "exception of exactly one of `types` (a tuple), or one that exception led to.",
        [](const Frame& f) { return coroutine_handles(f.slot(0).ptr(), wanted_types(f.slot(1))); });
}

MemberRegistration handling_registration(Member::Handling, "_handling", add_handling, Listing::Private);

pyb::object add_handling_here(pyb::module_& module) {
    static const ParameterList params{nullptr, "_handling_here", {"types"}, 1};
    return def_function(
        module, params,
        "_handling_here(types)\n--\n\nWhether a coroutine or generator running in the calling thread handles an "
        "exception of exactly one of `types` (a tuple), or one that exception led to.",
        [](const Frame& f) { return thread_handles(PyThreadState_Get(), wanted_types(f.slot(0)), true); });
}

pyb::object add_awaited_tasks(pyb::module_& module) {
    static const ParameterList params{nullptr, "_awaited_tasks", {"task"}, 1};
    return def_function(
        module, params,
        "_awaited_tasks(task)\n--\n\nThe tasks the suspended `task` awaits, down its chain of awaits and through "
        "the gathers it waits on (a list, `task` left out).",
        [](const Frame& f) {
            pyb::list out;
            PyObject* start = f.slot(0).ptr();
            (void)walk_awaits(start, [&](PyObject* at) {
                if (at != start && task_like(at)) out.append(pyb::handle(at));
                return false;
            });
            return out;
        });
}

MemberRegistration awaited_tasks_registration(Member::AwaitedTasks, "_awaited_tasks", add_awaited_tasks,
                                              Listing::Private);

MemberRegistration handling_here_registration(Member::HandlingHere, "_handling_here", add_handling_here,
                                              Listing::Private);

}  // namespace

bool thread_handles(PyThreadState* state, std::span<PyObject* const> types, bool coroutines_only) {
    for (_PyErr_StackItem* item = state->exc_info; item; item = item->previous_item) {
        // The thread's own entry is always the last.
        if (coroutines_only && item == &state->exc_state) break;
        if (handled_is(item->exc_value, types)) return true;
    }
    return false;
}

bool coroutine_handles(PyObject* awaitable, std::span<PyObject* const> types) {
    return walk_awaits(awaitable, [&](PyObject* at) {
        // A coroutine's and an async generator's entry have the generator's layout.
        return generator_like(at) && handled_is(reinterpret_cast<PyGenObject*>(at)->gi_exc_state.exc_value, types);
    });
}

}  // namespace kestro::py
