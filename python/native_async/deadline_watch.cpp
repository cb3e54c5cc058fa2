#include "python/native_async/deadline_watch.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <span>
#include <string_view>
#include <system_error>

#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "python/async_raise.hpp"
#include "python/call_frame.hpp"
#include "python/class_setup.hpp"
#include "python/exception_handling.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

using namespace std::chrono_literals;

// How long a job that swallowed its time-out runs before it is raised again.
constexpr auto kRaiseAgain = 1s;

// When to look again at a thread found in an event loop's machinery: as the interpreter next hands its lock
// to another thread, a time the running thread leaves such a step in; never a busy loop.
SteadyClock::duration look_again_after() {
    const auto interval = std::chrono::microseconds(_PyEval_GetSwitchInterval());
    return std::max<SteadyClock::duration>(interval, 1ms);
}

pyb::object timeout_error_type() {
    try {
        return pyb::module_::import("kestro.exceptions").attr("TaskTimeoutError");
    } catch (pyb::error_already_set&) {
        return pyb::reinterpret_borrow<pyb::object>(PyExc_TimeoutError);
    }
}

// A global of a module already imported (a new reference), or null; nothing is imported.
pyb::object imported_global(const char* module, const char* name) {
    PyObject* found = PyImport_GetModule(pyb::str(module).ptr());
    if (!found) {
        PyErr_Clear();
        return {};
    }
    auto owner = pyb::reinterpret_steal<pyb::object>(found);
    PyObject* value = PyModule_Check(found) ? PyDict_GetItemString(PyModule_GetDict(found), name) : nullptr;
    return pyb::reinterpret_borrow<pyb::object>(value);
}

// The task of `loop` running now (its coroutine's code, or what that calls), borrowed, or null: read from
// asyncio's own table of the running tasks, a dict lookup, no Python code. An exception raised in the
// loop's thread then lands in that task's code, where the thread waits or was interrupted.
PyObject* running_task(PyObject* current_tasks, PyObject* loop) {
    if (!current_tasks || !PyDict_Check(current_tasks)) return nullptr;
    PyObject* task = PyDict_GetItemWithError(current_tasks, loop);
    if (!task) PyErr_Clear();
    return task == Py_None ? nullptr : task;
}

bool task_running(PyObject* current_tasks, PyObject* loop) { return running_task(current_tasks, loop) != nullptr; }

// Whether one of a run's tasks runs on its `loop` now: any but the step of the loop's own shutdown that
// `run` names as running (`run.own`: shutting the loop's async generators or its default executor down),
// where an exception would cut that shutdown short and let the work it waits for outlive the attempt.
bool run_task_running(PyObject* current_tasks, PyObject* loop, PyObject* run) {
    PyObject* task = running_task(current_tasks, loop);
    if (!task) return false;
    PyObject* own = PyObject_GetAttrString(run, "own");  // a slot of the run's: no Python code
    if (!own) PyErr_Clear();
    const bool shutting_down = own && own == task;
    Py_XDECREF(own);
    return !shutting_down;
}

// The event loop running in the thread of `state`, or none. asyncio keeps it in the thread's dict, in a
// holder of its own type that shows it by no attribute: its first field is the loop.
pyb::object running_loop(PyThreadState* state) {
    PyObject* dict = state->dict;
    PyObject* held = dict && PyDict_Check(dict) ? PyDict_GetItemString(dict, "__asyncio_running_event_loop__") : nullptr;
    if (!held) return {};
    PyObject* loop = held;
    if (std::string_view(Py_TYPE(held)->tp_name) == "_RunningLoopHolder") {
        struct Holder {
            PyObject_HEAD
            PyObject* loop;
        };
        if (Py_TYPE(held)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(Holder))) return {};
        loop = reinterpret_cast<Holder*>(held)->loop;
    }
    if (!loop || loop == Py_None) return {};
    return pyb::reinterpret_borrow<pyb::object>(loop);
}

// A callback that does nothing: what wakes a loop.
PyObject* do_nothing(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef g_nothing_def{"nothing", &do_nothing, METH_NOARGS, "Does nothing."};

// The run the calling thread is in, for attach_loop.
struct CurrentRun {
    std::weak_ptr<DeadlineWatch> watch;
    std::uint64_t token = 0;
};
thread_local CurrentRun t_run;

}  // namespace

DeadlineWatch::~DeadlineWatch() {
    // A run never unwatched (its thread left at the interpreter's exit) keeps its loop: perhaps no interpreter
    // lock here to let it go with.
    for (auto& [token, w] : watched_) {
        (void)w.loop.release();
        (void)w.run.release();
    }
    if (!thread_.joinable()) return;
    // The thread holds the watch while it runs: a last owner other than itself finds it ended.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

std::uint64_t DeadlineWatch::watch(const Job& job) {
    const auto deadline = attempt_deadline(job);
    if (!deadline) return 0;
    const auto at = deadline_after(std::chrono::milliseconds(saturating_sub(*deadline, now_ms())));
    std::uint64_t token = 0;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        token = ++last_token_;
        watched_.emplace(token, Watched{PyThreadState_Get(), at, false, false, job.id, job.task_name, job.timeout_ms,
                                        *deadline, pyb::object(), pyb::object()});
        if (!running_) {
            if (thread_.joinable()) thread_.detach();  // past its loop, on its way out
            try {
                thread_ = std::thread([self = shared_from_this()] { self->run(); });
                running_ = true;
            } catch (const std::system_error& e) {
                watched_.erase(token);
                token = 0;
                failure = e.what();
            }
        } else if (at < wake_at_) {
            changed_.notify_one();
        }
    }
    if (!failure.empty())
        LOG_WARN(kPoolTarget, "[kestro] could not start the deadline watch; job {} runs without its timeout: {}",
                 job.id, failure);
    if (token != 0) t_run = CurrentRun{weak_from_this(), token};
    return token;
}

bool DeadlineWatch::unwatch(std::uint64_t token) {
    if (token == 0) return false;
    if (t_run.token == token) t_run = CurrentRun{};
    bool fired = false;
    PyThreadState* state = nullptr;
    decltype(watched_)::node_type entry;  // let go outside the lock: its loop's last reference runs Python code
    {
        std::lock_guard lock(mutex_);
        auto it = watched_.find(token);
        if (it == watched_.end()) return false;
        fired = it->second.fired;
        state = it->second.state;
        entry = watched_.extract(it);
        if (closed_ && watched_.empty()) changed_.notify_one();
    }
    // The watch raises only under the interpreter lock, which this thread has held since the entry went:
    // whatever is pending or held back now was meant for this run.
    if (fired) drop_raises(state);
    return fired;
}

void DeadlineWatch::attach_loop(pyb::handle loop, pyb::handle run) {
    const std::shared_ptr<DeadlineWatch> watch = t_run.watch.lock();
    if (!watch) return;
    pyb::object old_loop;
    pyb::object old_run;
    {
        std::lock_guard lock(watch->mutex_);
        auto it = watch->watched_.find(t_run.token);
        if (it == watch->watched_.end()) return;
        const bool attached = !loop.is_none() && !run.is_none();
        old_loop = std::exchange(it->second.loop, attached ? pyb::reinterpret_borrow<pyb::object>(loop) : pyb::object());
        old_run = std::exchange(it->second.run, attached ? pyb::reinterpret_borrow<pyb::object>(run) : pyb::object());
    }
}

pyb::object DeadlineWatch::current_run() {
    const std::shared_ptr<DeadlineWatch> watch = t_run.watch.lock();
    if (!watch) return pyb::none();
    std::lock_guard lock(watch->mutex_);
    auto it = watch->watched_.find(t_run.token);
    if (it == watch->watched_.end()) return pyb::none();
    const Watched& w = it->second;
    return pyb::make_tuple(w.deadline_ms, w.timeout_ms, w.job_id, w.task_name, w.fired);
}

void DeadlineWatch::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_one();
}

bool DeadlineWatch::join_until(Deadline deadline) {
    close();
    std::thread thread;
    bool ended;
    {
        std::unique_lock lock(mutex_);
        ended = wait_until_deadline(ended_, lock, deadline, [&] { return !running_; });
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        if (ended) thread.join();
        else thread.detach();
    }
    return ended;
}

void DeadlineWatch::run() {
    pthread_setname_np(pthread_self(), "kestro-deadline");
    std::unique_lock lock(mutex_);
    while (!(closed_ && watched_.empty())) {
        const auto now = SteadyClock::now();
        std::vector<std::uint64_t> due;
        auto next = SteadyClock::time_point::max();
        for (const auto& [token, w] : watched_) {
            if (w.next <= now) due.push_back(token);
            else next = std::min(next, w.next);
        }
        if (due.empty()) {
            // A run watched from now on wakes the thread only when it is due before `next`.
            wake_at_ = next;
            if (next == SteadyClock::time_point::max()) changed_.wait(lock);
            else changed_.wait_until(lock, next);
            wake_at_ = SteadyClock::time_point::min();
            continue;
        }
        lock.unlock();
        const bool open = raise_in(due);
        lock.lock();
        if (!open) break;
    }
    running_ = false;
    // A watch whose owner is never freed (a Python object the interpreter's exit leaves) has nobody to
    // join its ended thread: the thread lets go of itself. A watch started again meanwhile holds a new one.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    ended_.notify_all();
}

bool DeadlineWatch::raise_in(const std::vector<std::uint64_t>& due) {
    InterpreterSection section;
    if (!section) return false;
    pyb::gil_scoped_acquire gil;
    const pyb::object type = timeout_error_type();
    // What the unmarked coroutines' runs need; imported already by any run that attached a loop.
    const pyb::object cancelled = imported_global("asyncio.exceptions", "CancelledError");
    const pyb::object current_tasks = imported_global("asyncio.tasks", "_current_tasks");
    struct Fired {
        std::string task_name;
        std::string job_id;
        std::int64_t timeout_ms;
    };
    std::vector<Fired> first;
    // Time-outs that reach a run on its loop: the loop, the run, and whether it is the first.
    struct OnLoop {
        pyb::object loop;
        pyb::object run;
        bool first;
    };
    std::vector<OnLoop> on_loops;
    // Event loops of the jobs' own (asyncio.run in a sync task) waiting in their select: woken, so that
    // the time-out raised in their thread lands now.
    std::vector<pyb::object> to_wake;
    {
        std::lock_guard lock(mutex_);
        const auto now = SteadyClock::now();
        const auto again = now + kRaiseAgain;
        for (std::uint64_t token : due) {
            auto it = watched_.find(token);
            if (it == watched_.end()) continue;  // it returned meanwhile
            Watched& w = it->second;
            if (!w.fired) first.push_back(Fired{w.task_name, w.job_id, w.timeout_ms});
            w.fired = true;
            const bool repeat = w.delivered;
            w.delivered = true;
            w.next = again;
            if (w.loop && !run_task_running(current_tasks.ptr(), w.loop.ptr(), w.run.ptr())) {
                // None of the run's tasks runs: the loop waits, or runs its own machinery between callbacks.
                // The time-out goes to the run's tasks on the loop, as a cancel.
                on_loops.push_back(OnLoop{w.loop, w.run, !repeat});
                continue;
            }
            // A cleanup that handles the time-out (or, on a loop, the cancel it came as) runs to its end.
            if (repeat) {
                const bool on_loop = static_cast<bool>(w.loop);
                const std::array<PyObject*, 2> ours{type.ptr(), cancelled ? cancelled.ptr() : type.ptr()};
                if (thread_handles(w.state, std::span(ours.data(), on_loop ? 2 : 1), on_loop)) continue;
            }
            // Held back while the job holds a lock of logging's or is inside an import, and raised as it
            // lets go; not raised while the thread is in an event loop's machinery, and looked at again
            // soon. The run counts as stopped at its deadline all the same.
            if (raise_outside_locks(w.state, type.ptr()) == Raised::Later) {
                w.delivered = repeat;
                w.next = now + look_again_after();
                continue;
            }
            if (!w.loop) {
                pyb::object own = running_loop(w.state);
                if (own && !task_running(current_tasks.ptr(), own.ptr())) to_wake.push_back(std::move(own));
            }
        }
    }
    if (!to_wake.empty()) {
        static PyObject* nothing = PyCFunction_New(&g_nothing_def, nullptr);  // lives for the process
        for (const auto& loop : to_wake) {
            // A loop closed meanwhile refuses it: nothing waits in it any more.
            PyObject* out = nothing ? PyObject_CallMethod(loop.ptr(), "call_soon_threadsafe", "O", nothing) : nullptr;
            if (!out) PyErr_Clear();
            Py_XDECREF(out);
        }
    }
    if (!on_loops.empty()) {
        const pyb::object reach = imported_global("kestro.async_support.unmarked", "_deadline");
        for (const auto& l : on_loops) {
            if (!reach) break;
            // A loop closed meanwhile refuses it: the run is past its loop, and the next look raises in its
            // thread.
            PyObject* out = PyObject_CallMethod(l.loop.ptr(), "call_soon_threadsafe", "OOO", reach.ptr(), l.run.ptr(),
                                                l.first ? Py_True : Py_False);
            if (!out) PyErr_Clear();
            Py_XDECREF(out);
        }
    }
    for (const auto& w : first)
        LOG_WARN(kPoolTarget, "[kestro] Task {}[{}] exceeded its {}ms timeout; raising TaskTimeoutError in its thread",
                 w.task_name, w.job_id, w.timeout_ms);
    return true;
}

pyb::object add_attach_loop(pyb::module_& module) {
    static const ParameterList params{nullptr, "_attach_deadline_loop", {"loop", "run"}, 2};
    return def_function(module, params,
                        "_attach_deadline_loop(loop, run)\n--\n\nThe calling thread's watched run goes on `loop` (None, "
                        "None: no longer); its time-out then reaches it there, as `run`'s.",
                        [](const Frame& f) { DeadlineWatch::attach_loop(f.slot(0), f.slot(1)); });
}

MemberRegistration attach_loop_registration(Member::AttachDeadlineLoop, "_attach_deadline_loop", add_attach_loop,
                                            Listing::Private);

pyb::object add_watched_run(pyb::module_& module) {
    return def_function_noargs(module, "_watched_run",
                               "_watched_run()\n--\n\nThe calling thread's watched run: (deadline_ms, timeout_ms, "
                               "job_id, task_name, whether its time-out was raised), or None.",
                               [] { return DeadlineWatch::current_run(); });
}

MemberRegistration watched_run_registration(Member::WatchedRun, "_watched_run", add_watched_run, Listing::Private);

}  // namespace kestro::py
