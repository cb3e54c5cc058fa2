// _ThreadWatch: the deadline of a coroutine's attempt over the work it hands to its loop's default
// executor (asyncio.to_thread, run_in_executor(None, ...)). That work runs in the executor's thread under
// the attempt's deadline watch, as a synchronous job of the native pool does: TaskTimeoutError is raised
// in the thread at the deadline and again every second. The call, its return and the end of its watch
// are one native step with no Python code between them, so a time-out raised too late to land is dropped
// before the thread runs its next work item.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/model/job.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/util/clock.hpp"
#include "python/call_frame.hpp"
#include "python/class_setup.hpp"
#include "python/interpreter_exit.hpp"
#include "python/native_async/deadline_watch.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

struct ThreadWatch {
    BorrowFlag borrow;
    std::shared_ptr<DeadlineWatch> watch;
    pyb::object timeout_type;  // kestro.exceptions.TaskTimeoutError

    ThreadWatch() = default;
    ThreadWatch(ThreadWatch&&) = default;
    ThreadWatch& operator=(ThreadWatch&&) = default;
    // The watch's thread ends once nothing it watches is left.
    ~ThreadWatch() {
        if (watch) watch->close();
    }
};

constexpr const char* kThreadWatchDoc =
    "_ThreadWatch()\n--\n\n"
    "Runs work a coroutine's attempt hands to another thread under that attempt's deadline.";

constexpr const char* kCallDoc =
    "call($self, deadline_ms, timeout_ms, job_id, task_name, fn, /, *args, **kwargs)\n--\n\n"
    "fn(*args, **kwargs) in the calling thread, watched until `deadline_ms` (Unix ms; None for never): at\n"
    "the deadline TaskTimeoutError is raised in this thread, and again every second while fn goes on. A\n"
    "call that was past its deadline when it returned raises TaskTimeoutError, whatever fn did; one asked\n"
    "for past its deadline raises it without calling fn.";

constexpr const char* kCloseDoc =
    "close($self)\n--\n\nNo further watching is needed: the watch's thread ends once the calls it watches "
    "have returned.";

constexpr std::size_t kFixedArguments = 5;  // deadline_ms, timeout_ms, job_id, task_name, fn

const ParameterList kThreadWatchConstructor{"_ThreadWatch", "__new__", {}, 0};

[[noreturn]] void raise_attempt_timeout(const ThreadWatch& self, std::int64_t timeout_ms) {
    PyErr_SetObject(self.timeout_type.ptr(), pyb::str(scheduler::timed_out_error(timeout_ms)).ptr());
    throw pyb::error_already_set();
}

pyb::object watched_call(ThreadWatch& self, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    if (nargs < kFixedArguments)
        raise_type_error(fmt::format("_ThreadWatch.call() takes at least {} positional arguments ({} given)",
                                     kFixedArguments, nargs));
    Job attempt;
    attempt.timeout_ms = convert_named<std::int64_t>(args[1], "timeout_ms");
    attempt.id = convert_named<std::string>(args[2], "job_id");
    attempt.task_name = convert_named<std::string>(args[3], "task_name");
    if (args[0] != Py_None)
        attempt.started_at = saturating_sub(convert_named<std::int64_t>(args[0], "deadline_ms"), attempt.timeout_ms);
    PyObject* fn = args[4];
    const std::shared_ptr<DeadlineWatch> watch = self.watch;
    // Work that waited for a thread until its attempt's time ran out does not start.
    if (attempt_past_deadline(attempt, now_ms())) raise_attempt_timeout(self, attempt.timeout_ms);

    const std::uint64_t token = watch->watch(attempt);
    PyObject* out = PyObject_Vectorcall(fn, args + kFixedArguments, nargs - kFixedArguments, kwnames);
    const bool fired = watch->unwatch(token);

    if (!fired) {
        if (!out) throw pyb::error_already_set();
        return pyb::reinterpret_steal<pyb::object>(out);
    }
    // Its deadline was enforced: whatever fn then did, the work timed out.
    Py_XDECREF(out);
    if (!out && PyErr_ExceptionMatches(self.timeout_type.ptr())) throw pyb::error_already_set();
    if (!out) {
        pyb::error_already_set raised;  // kept as the cause of the time-out
        pyb::raise_from(raised, self.timeout_type.ptr(), scheduler::timed_out_error(attempt.timeout_ms).c_str());
        throw pyb::error_already_set();
    }
    raise_attempt_timeout(self, attempt.timeout_ms);
}

pyb::object add_thread_watch_class(pyb::module_& module) {
    auto cls = make_class<ThreadWatch>(module, "_ThreadWatch", kThreadWatchDoc, ModuleName::Kestro);
    def_constructor(cls, kThreadWatchConstructor, [](const Frame&) {
        // The watch raises from a thread of its own, which must stay out of the interpreter's exit.
        watch_interpreter_exit();
        ThreadWatch out;
        out.watch = std::make_shared<DeadlineWatch>();
        out.timeout_type = pyb::module_::import("kestro.exceptions").attr("TaskTimeoutError");
        return out;
    });
    add_method(cls, fast_call_entry("call", kCallDoc,
                                    [](PyObject* self, PyObject* const* args, std::size_t nargs,
                                       PyObject* kwnames) -> pyb::object {
                                        ThreadWatch& value = instance_value<ThreadWatch>(self);
                                        SharedBorrow held(value.borrow);
                                        return watched_call(value, args, nargs, kwnames);
                                    }));
    def_noargs(cls, "close", kCloseDoc, [](ThreadWatch& self) { self.watch->close(); });
    return cls;
}

MemberRegistration thread_watch_registration(Member::ThreadWatch, "_ThreadWatch", add_thread_watch_class,
                                             Listing::Private);

}  // namespace
}  // namespace kestro::py
