// _ThreadWatch: the deadline of a coroutine's attempt over the work it hands to its loop's default
// executor (asyncio.to_thread, run_in_executor(None, ...)). That work runs in the executor's thread under
// the attempt's deadline watch, as a synchronous job of the native pool does: TaskTimeoutError is raised
// in the thread at the deadline and again every second. The worker's stop interrupts it the same way,
// with asyncio.CancelledError, and does not wait for it. The call, its return and the end of its watch
// are one native step with no Python code between them, so an exception raised too late to land is
// dropped before the thread runs its next work item. While a call runs it counts as work of its
// attempt (lingering_work.hpp): a stopped worker keeps its registry row until such work has returned. So
// does an attempt's body on the loop, from its start until its call ends or the loop's thread does: a
// coroutine that blocks the loop runs on past a stop that lets the loop go.
#include "python/native_async/thread_watch.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/model/job.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "python/call_frame.hpp"
#include "python/class_setup.hpp"
#include "python/interpreter_exit.hpp"
#include "python/lingering_work.hpp"
#include "python/async_raise.hpp"
#include "python/native_async/deadline_watch.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

using namespace std::chrono_literals;

// How long work that swallowed the stop's interrupt runs before it is interrupted again.
constexpr auto kInterruptAgain = 1s;

// The calls running now, for the stop to interrupt. Shared with the thread that interrupts again, which
// may outlive the watch.
struct StopState {
    struct Running {
        PyThreadState* thread = nullptr;  // the state of the thread running the call, live while it runs
        bool interrupted = false;
    };

    std::mutex mutex;
    std::condition_variable returned;  // a call ended
    std::unordered_map<std::uint64_t, Running> running;
    std::uint64_t last_token = 0;
    bool stopped = false;
    bool again_running = false;  // the thread that interrupts again is on its way
    // asyncio.CancelledError, a reference owned for the life of the process: the last owner of this
    // state may be a thread without the interpreter lock.
    PyObject* cancelled_type = nullptr;

    // With the interpreter lock held: every call still running gets the exception now, but one holding a
    // lock of logging's or inside an import, which gets it as the lock is let go or the import ends, and one
    // in an event loop's own machinery, which the next interruption reaches; it counts as interrupted all
    // the same.
    void interrupt_running() {
        std::lock_guard lock(mutex);
        for (auto& [token, call] : running) {
            raise_outside_locks(call.thread, cancelled_type);
            call.interrupted = true;
        }
    }
};

// Every second while a call the stop interrupted still runs: interrupts it again (a task may swallow the
// exception). Ends once none is left, or when the interpreter exits.
void interrupt_again(const std::shared_ptr<StopState>& state) {
    pthread_setname_np(pthread_self(), "kestro-stop-raise");
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            state->returned.wait_for(lock, kInterruptAgain, [&] { return state->running.empty(); });
            if (state->running.empty()) {
                state->again_running = false;
                return;
            }
        }
        InterpreterSection section;
        if (!section) return;  // the process is exiting: the work goes with it
        pyb::gil_scoped_acquire gil;
        state->interrupt_running();
    }
}

struct ThreadWatch {
    BorrowFlag borrow;
    std::shared_ptr<DeadlineWatch> watch;
    std::shared_ptr<StopState> stop = std::make_shared<StopState>();
    std::shared_ptr<AttemptWork> work = std::make_shared<AttemptWork>();
    // The attempts' bodies running on the loop, by token; touched with the interpreter lock held.
    std::unordered_map<std::uint64_t, std::unique_ptr<AttemptWork::Held>> bodies;
    std::uint64_t last_body = 0;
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

constexpr const char* kWatchStopDoc =
    "stop($self)\n--\n\n"
    "The worker stops: asyncio.CancelledError is raised in the thread of every call still running, and again\n"
    "every second while it goes on; a call that then returns raises it whatever fn did, and a call asked for\n"
    "from now on raises it without calling fn. Returns at once; a second call does nothing more.";

constexpr const char* kCloseDoc =
    "close($self)\n--\n\nNo further watching is needed: the watch's thread ends once the calls it watches "
    "have returned.";

constexpr const char* kBeginBodyDoc =
    "begin_body($self, job_id)\n--\n\n"
    "The body of `job_id`'s attempt starts on the loop: it counts as work of that attempt until end_body is\n"
    "called with the token returned, or end_bodies. A stopped worker keeps its registry row meanwhile.";

constexpr const char* kEndBodyDoc =
    "end_body($self, token)\n--\n\nThe body begun under `token` has returned or raised; a second call does nothing.";

constexpr const char* kEndBodiesDoc =
    "end_bodies($self)\n--\n\nThe loop's thread ends: no body begun on it runs any more.";

const ParameterList kBeginBody{"_ThreadWatch", "begin_body", {"job_id"}, 1};
const ParameterList kEndBody{"_ThreadWatch", "end_body", {"token"}, 1};

constexpr std::size_t kFixedArguments = 5;  // deadline_ms, timeout_ms, job_id, task_name, fn

const ParameterList kThreadWatchConstructor{"_ThreadWatch", "__new__", {}, 0};

[[noreturn]] void raise_attempt_timeout(const ThreadWatch& self, std::int64_t timeout_ms) {
    PyErr_SetObject(self.timeout_type.ptr(), pyb::str(scheduler::timed_out_error(timeout_ms)).ptr());
    throw pyb::error_already_set();
}

constexpr const char* kStoppedText = "the worker stopped";

[[noreturn]] void raise_stopped(const StopState& stop) {
    PyErr_SetString(stop.cancelled_type, kStoppedText);
    throw pyb::error_already_set();
}

// The call's entry among those the stop interrupts; 0 once the worker has stopped (the call must not run).
std::uint64_t enter_call(StopState& stop) {
    std::lock_guard lock(stop.mutex);
    if (stop.stopped) return 0;
    const std::uint64_t token = ++stop.last_token;
    stop.running.emplace(token, StopState::Running{PyThreadState_Get(), false});
    return token;
}

// With the interpreter lock held since the call returned: true when the stop interrupted it. An interrupt
// still pending was meant for this call and is dropped before the thread runs any other Python code.
bool leave_call(StopState& stop, std::uint64_t token) {
    bool interrupted = false;
    PyThreadState* thread = nullptr;
    {
        std::lock_guard lock(stop.mutex);
        auto it = stop.running.find(token);
        interrupted = it->second.interrupted;
        thread = it->second.thread;
        stop.running.erase(it);
    }
    stop.returned.notify_all();
    if (interrupted) drop_raises(thread);
    return interrupted;
}

void stop_calls(ThreadWatch& self) {
    const std::shared_ptr<StopState> stop = self.stop;
    bool start_again = false;
    {
        std::lock_guard lock(stop->mutex);
        if (stop->stopped) return;
        stop->stopped = true;
        if (!stop->running.empty() && !stop->again_running) start_again = stop->again_running = true;
    }
    stop->interrupt_running();
    if (!start_again) return;
    try {
        std::thread([stop] { interrupt_again(stop); }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(stop->mutex);
            stop->again_running = false;
        }
        LOG_WARN(kPoolTarget, "[kestro] could not start the thread that interrupts work left running by the stop; it "
                 "was interrupted once: {}", e.what());
    }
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
    const std::shared_ptr<StopState> stop = self.stop;
    // Work that waited for a thread until its attempt's time ran out does not start.
    if (attempt_past_deadline(attempt, now_ms())) raise_attempt_timeout(self, attempt.timeout_ms);
    // Nor work that reaches its thread after the worker's stop.
    const std::uint64_t entry = enter_call(*stop);
    if (entry == 0) raise_stopped(*stop);

    PyObject* out = nullptr;
    bool fired = false;
    bool interrupted = false;
    {
        AttemptWork::Held held(self.work, attempt.id);
        const std::uint64_t token = watch->watch(attempt);
        out = vectorcall_or_park(fn, args + kFixedArguments, nargs - kFixedArguments, kwnames);
        fired = watch->unwatch(token);
        interrupted = leave_call(*stop, entry);
    }

    if (!fired && interrupted) {
        // The stop interrupted it: whatever fn then did, the work was cancelled.
        Py_XDECREF(out);
        if (!out && PyErr_ExceptionMatches(stop->cancelled_type)) throw pyb::error_already_set();
        if (!out) {
            pyb::error_already_set raised;
            pyb::raise_from(raised, stop->cancelled_type, kStoppedText);
            throw pyb::error_already_set();
        }
        raise_stopped(*stop);
    }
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
        out.stop->cancelled_type = pyb::object(pyb::module_::import("asyncio").attr("CancelledError")).release().ptr();
        return out;
    });
    add_method(cls, fast_call_entry("call", kCallDoc,
                                    [](PyObject* self, PyObject* const* args, std::size_t nargs,
                                       PyObject* kwnames) -> pyb::object {
                                        ThreadWatch& value = instance_value<ThreadWatch>(self);
                                        SharedBorrow held(value.borrow);
                                        return watched_call(value, args, nargs, kwnames);
                                    }));
    def_noargs(cls, "stop", kWatchStopDoc, [](ThreadWatch& self) { stop_calls(self); });
    def_noargs(cls, "close", kCloseDoc, [](ThreadWatch& self) { self.watch->close(); });
    def_method(cls, kBeginBody, kBeginBodyDoc, [](ThreadWatch& self, const Frame& f) {
        const std::uint64_t token = ++self.last_body;
        self.bodies.emplace(token, std::make_unique<AttemptWork::Held>(self.work, f.get<std::string>(0)));
        return token;
    });
    def_method(cls, kEndBody, kEndBodyDoc, [](ThreadWatch& self, const Frame& f) {
        (void)self.bodies.erase(f.get<std::uint64_t>(0));
    });
    def_noargs(cls, "end_bodies", kEndBodiesDoc, [](ThreadWatch& self) { self.bodies.clear(); });
    return cls;
}

MemberRegistration thread_watch_registration(Member::ThreadWatch, "_ThreadWatch", add_thread_watch_class,
                                             Listing::Private);

}  // namespace

std::shared_ptr<AttemptWork> thread_watch_work(pyb::handle watch) {
    if (!pyb::isinstance<ThreadWatch>(watch)) return nullptr;
    return pyb::cast<ThreadWatch&>(watch).work;
}
}  // namespace kestro::py
