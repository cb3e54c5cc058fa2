#include "python/exception_handling.hpp"

#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "python/call_frame.hpp"
#include "python/class_setup.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

// Bounds on the chains walked: a `__context__` cycle, or an await chain a task builds without end, must
// not hold the caller. The awaits are walked as a tree (a gather's children), each object once; a gather's
// tasks that are done are passed over uncounted, so that the bound is spent on the work still running.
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

// The names the walk reads on every object it meets, made once: the walk runs every second on a loop's
// thread, over the thousands of tasks a gather may hold.
struct Names {
    PyObject* future_blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
    PyObject* get_coro = PyUnicode_InternFromString("get_coro");
    PyObject* done = PyUnicode_InternFromString("done");
    PyObject* fut_waiter = PyUnicode_InternFromString("_fut_waiter");
    PyObject* children = PyUnicode_InternFromString("_children");
};

const Names& names() {
    static const Names made;  // kept for the process's life
    return made;
}

// Whether the type of `obj` (or a base) defines `name`: a look-up that makes no exception when it does not.
bool type_has(PyObject* obj, PyObject* name) { return name && _PyType_Lookup(Py_TYPE(obj), name) != nullptr; }

bool future_like(PyObject* obj) { return type_has(obj, names().future_blocking); }

int add_target(PyObject* referent, void* out) {
    if (referent && (PyAsyncGen_CheckExact(referent) || future_like(referent)))
        static_cast<std::vector<PyObject*>*>(out)->push_back(Py_NewRef(referent));
    return 0;
}

bool task_like(PyObject* obj) { return future_like(obj) && type_has(obj, names().get_coro); }

// A task that is done: its coroutine has returned, and it awaits nothing. (A gather's future that is done
// is not passed over: it lets its coroutine go on at its first failure, while its other children run on.)
bool finished_task(PyObject* obj) {
    if (!task_like(obj)) return false;
    PyObject* done = PyObject_CallMethodNoArgs(obj, names().done);
    if (!done) {
        PyErr_Clear();
        return false;
    }
    const int yes = PyObject_IsTrue(done);
    Py_DECREF(done);
    if (yes < 0) PyErr_Clear();
    return yes == 1;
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
    if (PyObject* coro = PyObject_CallMethodNoArgs(at, names().get_coro)) todo.push_back(coro);
    else PyErr_Clear();
    if (PyObject* waiter = PyObject_GetAttr(at, names().fut_waiter)) todo.push_back(waiter);
    else PyErr_Clear();
    // A gather's future: the tasks it gathers, but for those that are done. A gather of thousands has most
    // of them done by the time its cancel is cleaning up: they must not use up the walk's bound before it
    // reaches the few still running.
    PyObject* children = nullptr;
    if (_PyObject_LookupAttr(at, names().children, &children) <= 0) {  // not one, or an error
        PyErr_Clear();
        return;
    }
    if (PyList_Check(children))
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); ++i) {
            PyObject* child = PyList_GET_ITEM(children, i);
            if (!finished_task(child)) todo.push_back(Py_NewRef(child));
        }
    Py_DECREF(children);
}

// Visits `awaitable` and what it awaits, down every branch, each object once, until `stop(object)` says
// so; true when it did. Should the bound end the walk first, `unvisited(object)` (unless null) is shown
// each object it had found and not reached yet (a gather's children past the bound), once.
template <class Stop, class Unvisited>
bool walk_awaits(PyObject* awaitable, Stop stop, Unvisited unvisited) {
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
    for (PyObject* o : todo) {
        if constexpr (!std::is_null_pointer_v<Unvisited>)
            if (!stopped && o && o != Py_None && met.insert(o).second) unvisited(o);
        Py_XDECREF(o);
    }
    for (PyObject* o : seen) Py_DECREF(o);
    return stopped;
}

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
        "the gathers it waits on (a list, `task` and the gathers' tasks already done left out).",
        [](const Frame& f) {
            pyb::list out;
            PyObject* start = f.slot(0).ptr();
            const auto add = [&](PyObject* at) {
                if (at != start && task_like(at)) out.append(pyb::handle(at));
                return false;
            };
            // The tasks of a gather of thousands, all running as its deadline comes, are all awaited, though
            // the bound lets the walk look into only some of them.
            (void)walk_awaits(start, add, add);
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
    return walk_awaits(
        awaitable,
        [&](PyObject* at) {
            // A coroutine's and an async generator's entry have the generator's layout.
            return generator_like(at) &&
                   handled_is(reinterpret_cast<PyGenObject*>(at)->gi_exc_state.exc_value, types);
        },
        nullptr);
}

}  // namespace kestro::py
