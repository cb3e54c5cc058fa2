// Forwards native log records to Python's `logging`, one logger per record target, named by the target
// with "::" read as "." ("_kestro::py_worker" logs on "_kestro.py_worker"): on the thread that logs
// them, or, while a worker runs, on the handlers' own thread (logging_bridge.hpp).
#include "python/logging_bridge.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "python/class_setup.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace log_bridge {

using namespace std::chrono_literals;

// How often a stop waiting for the handlers looks for a pending signal.
constexpr auto kSignalTurn = 100ms;
// How long a run that ends without its stop (a failed start) waits for the records it logged.
constexpr auto kUnstoppedRunWait = 1s;
// Records waiting for the handlers at most: a handler that stays blocked while the worker runs on must
// not grow the process without end. Past it a record is dropped and counted.
constexpr std::size_t kMaxWaiting = 100'000;

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
    }
    return 0;
}

struct CachedLogger {
    pyb::object logger;
    std::unordered_map<int, bool> enabled;
};

// Loggers are cached for the life of the process; Python's logging configuration is expected to be
// in place before the bridge is switched on. The cache is only touched with the GIL held.
std::unordered_map<std::string, CachedLogger>* g_loggers = nullptr;
std::atomic<bool> g_installed{false};
// The package's "kestro" logger and the filter that sends its records to the handlers' thread; both
// live for the process once a worker has run. The interpreter lock guards them.
pyb::object* g_package_logger = nullptr;
pyb::object* g_package_filter = nullptr;

// One record on its way to the handlers: a native one, or a LogRecord of the package's logger, owned
// here and only touched with the interpreter lock held.
struct Waiting {
    log::Level level = log::Level::Info;
    std::string target;
    std::string file;
    std::uint32_t line = 0;
    std::string message;
    // The thread that logged it, which the record names rather than the handlers' thread.
    unsigned long thread_ident = 0;
    std::array<char, 16> thread_name{};
    PyObject* py_record = nullptr;
};

// One handlers' thread and what it shares with the rest of the process. A thread that a stop let go
// keeps its share and ends once the handler it is in returns; records logged later go to a new one.
struct Relay {
    std::condition_variable wake;  // a record queued, the last worker gone, a let-go
    std::deque<Waiting> queue;
    std::uint64_t queued = 0;      // records ever queued here
    std::uint64_t done = 0;        // of those, handled (or dropped at the interpreter's exit)
    std::uint64_t exit_dropped = 0;  // dropped because the interpreter was exiting, not yet said
    bool in_hand = false;
    bool let_go = false;
};

// The mutex is never held while the interpreter lock is waited for, nor while Python code runs: a
// record may be logged under it by nobody, and it is taken with or without the lock for short steps.
struct Bridge {
    std::mutex mutex;
    std::condition_variable progress;  // a record handled, a thread ended or let go
    std::shared_ptr<Relay> relay;      // the thread handling records now, if any
    std::vector<WorkerLogging*> runs;  // the workers running in the process
    std::size_t over_cap = 0;          // records dropped at kMaxWaiting, not yet said
    // The loggers' answers to isEnabledFor, per target a bit per level, as the handlers' thread learns
    // them: a record no logger wants is not even queued.
    std::map<std::string, std::pair<std::uint8_t, std::uint8_t>, std::less<>> known;  // (asked, enabled)
};

// Never destroyed: threads let go may still use it during the process's exit. A forked child starts
// afresh (its parent's threads are not in it).
Bridge* g_bridge = new Bridge;

Bridge& bridge() { return *g_bridge; }

thread_local bool t_handlers_thread = false;

// A line on standard error, below Python and its handlers: what the bridge has to say about records it
// could not hand to them.
void say(const std::string& line) {
    std::string_view left = line;
    while (!left.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

void drop_python_records(std::deque<Waiting>& dropped) {
    for (auto& w : dropped) Py_XDECREF(w.py_record);
    dropped.clear();
}

// The logger of a native record and the record made for it, or a null record when its level is not
// enabled. With the interpreter lock held.
std::pair<pyb::object, pyb::object> python_record(log::Level level, std::string_view target_view,
                                                  std::string_view file, std::uint32_t line,
                                                  std::string_view message) {
    std::string target(target_view);
    auto it = g_loggers->find(target);
    if (it == g_loggers->end()) {
        std::string name;
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target.compare(i, 2, "::") == 0) {
                name.push_back('.');
                ++i;
            } else {
                name.push_back(target[i]);
            }
        }
        auto logger = pyb::module_::import("logging").attr("getLogger")(name);
        it = g_loggers->emplace(target, CachedLogger{logger, {}}).first;
    }
    const int py_level = python_level(level);
    auto en = it->second.enabled.find(py_level);
    if (en == it->second.enabled.end()) {
        en = it->second.enabled.emplace(py_level, it->second.logger.attr("isEnabledFor")(py_level).cast<bool>()).first;
        Bridge& b = bridge();
        const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(level));
        std::lock_guard lock(b.mutex);
        auto& [asked, enabled] = b.known[target];
        asked |= bit;
        if (en->second) enabled |= bit;
    }
    if (!en->second) return {it->second.logger, pyb::object()};
    auto& logger = it->second.logger;
    auto rec = logger.attr("makeRecord")(logger.attr("name"), py_level, pyb::str(std::string(file)), line,
                                         pyb::str(std::string(message)), pyb::tuple(), pyb::none());
    return {logger, rec};
}

// A KeyboardInterrupt or SystemExit a handler raised for `record` when no run and no call is there to
// raise it: reported as logging reports a failing handler (Handler.handleError, which prints it while
// logging.raiseExceptions is set), and nothing of it is kept. With the interpreter lock held.
void report_handler_failure(pyb::error_already_set& e, pyb::handle record) {
    PyObject* saved_type = nullptr;
    PyObject* saved_value = nullptr;
    PyObject* saved_trace = nullptr;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_trace);
    // handleError reports the exception being handled; each reference is stolen.
    PyErr_SetExcInfo(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
    try {
        pyb::object handler_type = pyb::module_::import("logging").attr("Handler");
        // An instance made without __init__: handleError needs none of its state, and __init__ would
        // register it with logging.
        pyb::object handler = handler_type.attr("__new__")(handler_type);
        handler.attr("handleError")(record);
    } catch (pyb::error_already_set&) {
        // Nowhere left to report it: standard error itself failed.
    }
    PyErr_SetExcInfo(saved_type, saved_value, saved_trace);
}

// A record handled on the thread that logged it, as without a worker.
void handle_in_place(const log::Record& record) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    pyb::gil_scoped_acquire gil;
    pyb::object rec;
    try {
        auto [logger, made] = python_record(record.level, record.target, record.file, record.line, record.message);
        rec = std::move(made);
        if (rec) logger.attr("handle")(rec);
    } catch (pyb::error_already_set& e) {
        // A Ctrl-C landing in a handler is no logging failure: the worker or the call running here raises it.
        if (keep_stop_request(e)) return;
        if (rec && !e.matches(PyExc_Exception)) report_handler_failure(e, rec);
        else e.discard_as_unraisable("kestro native logging bridge");
    }
}

void serve(std::shared_ptr<Relay> relay);

// A new handlers' thread, made current; false when none can be started. Under the bridge's mutex.
bool start_relay(Bridge& b) {
    auto relay = std::make_shared<Relay>();
    try {
        std::thread([relay] { serve(relay); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    b.relay = std::move(relay);
    return true;
}

// A native record no logger wants (known from an earlier one of its target and level). Under the mutex.
bool unwanted(const Bridge& b, const log::Record* record) {
    if (!record) return false;
    auto it = b.known.find(record->target);
    if (it == b.known.end()) return false;
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(record->level));
    return (it->second.first & bit) && !(it->second.second & bit);
}

// Queues a record for the handlers' thread while a worker runs, or while that thread still has records
// (so that none overtakes them): true once queued, or dropped as unwanted or at the cap; false for a
// record to handle in place. `fill` makes the record, only when it is queued. A Python record (`record`
// null) is queued with the interpreter lock held.
template <class Fill>
bool defer(const log::Record* record, Fill&& fill) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    if (!b.relay && b.runs.empty()) return false;
    if (unwanted(b, record)) return true;
    if (!b.relay && !start_relay(b)) return false;
    Relay& r = *b.relay;
    if (r.queue.size() >= kMaxWaiting) {
        ++b.over_cap;
        return true;
    }
    Waiting& w = r.queue.emplace_back();
    fill(w);
    Py_XINCREF(w.py_record);
    ++r.queued;
    r.wake.notify_one();
    return true;
}

void sink(const log::Record& record) {
    const bool queued = defer(&record, [&](Waiting& w) {
        w.level = record.level;
        w.target = record.target;
        w.file = record.file;
        w.line = record.line;
        w.message = record.message;
        w.thread_ident = static_cast<unsigned long>(pthread_self());  // what threading.get_ident() gives
        if (pthread_getname_np(pthread_self(), w.thread_name.data(), w.thread_name.size()) != 0) w.thread_name[0] = 0;
    });
    if (!queued) handle_in_place(record);
}

// The filter on the package's "kestro" logger: its records go the way the native ones go. On the
// handlers' thread, where they are handled, it lets them through.
bool pass_package_record(pyb::handle record) {
    if (t_handlers_thread) return true;
    return !defer(nullptr, [&](Waiting& w) { w.py_record = record.ptr(); });
}

// A stop request a handler raised: for every worker that runs, as if raised on its own thread. Once
// the thread was let go the run it was for has given up on it, and it is dropped, as the events thread
// drops a listener's. With no worker running it is reported as logging reports a failing handler.
void hand_over(Relay& relay, pyb::error_already_set& e, pyb::handle record) {
    {
        Bridge& b = bridge();
        std::lock_guard lock(b.mutex);
        if (relay.let_go) return;
        if (!b.runs.empty()) {
            for (WorkerLogging* run : b.runs) run->hand_stop_request(e);
            return;
        }
    }
    if (record) report_handler_failure(e, record);
    else e.discard_as_unraisable("kestro native logging bridge");
}

// The record names the thread that logged it: its Python name when Python started it (the worker's
// calling thread), its own name otherwise (the worker's threads name themselves).
void name_logging_thread(pyb::handle rec, const Waiting& w) {
    pyb::object name = pyb::str(w.thread_name.data());
    try {
        auto threading = pyb::module_::import("threading");
        pyb::object thread = threading.attr("_active").attr("get")(w.thread_ident);
        if (!thread.is_none() && !pyb::isinstance(thread, threading.attr("_DummyThread"))) name = thread.attr("name");
    } catch (pyb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // else the thread's own name
    }
    rec.attr("thread") = pyb::int_(w.thread_ident);
    rec.attr("threadName") = name;
}

// One record to its handlers, on the handlers' thread. The handlers run outside the thread's
// interpreter section, as a task does: one blocked past the interpreter's exit does not hold the exit.
// False when the interpreter is exiting and the record could not be handled.
bool handle_queued(Relay& relay, Waiting& w) {
    InterpreterSection section;
    if (!section) return false;  // a Python record is left to the exiting interpreter
    pyb::gil_scoped_acquire gil;
    auto py_record = pyb::reinterpret_steal<pyb::object>(std::exchange(w.py_record, nullptr));
    try {
        if (py_record) {
            pyb::object handle = g_package_logger->attr("handle");
            call_task(handle, pyb::make_tuple(py_record));
        } else if (g_loggers) {
            auto [logger, rec] = python_record(w.level, w.target, w.file, w.line, w.message);
            if (rec) {
                py_record = rec;
                name_logging_thread(rec, w);
                pyb::object handle = logger.attr("handle");
                call_task(handle, pyb::make_tuple(rec));
            }
        }
    } catch (pyb::error_already_set& e) {
        if (e.matches(PyExc_Exception)) e.discard_as_unraisable("kestro native logging bridge");
        else hand_over(relay, e, py_record);
    } catch (const std::exception& e) {
        // A logger whose answers do not convert: nothing else may end the thread.
        say(fmt::format("[kestro] a log record could not be handled: {}\n", e.what()));
    }
    return true;
}

void serve(std::shared_ptr<Relay> relay) {
    pthread_setname_np(pthread_self(), "kestro-log");  // at most 15 characters
    t_handlers_thread = true;
    bool has_state = false;
    if (InterpreterSection section; section) {
        // One thread state for the thread's life rather than one per record.
        pyb::gil_scoped_acquire gil;
        gil.inc_ref();
        has_state = true;
    }
    Bridge& b = bridge();
    std::unique_lock lock(b.mutex);
    for (;;) {
        relay->wake.wait(lock, [&] { return relay->let_go || !relay->queue.empty() || b.runs.empty(); });
        if (relay->let_go) break;
        if (relay->queue.empty()) {
            // No worker runs and every record is handled: later ones are handled where they are logged.
            if (b.relay == relay) b.relay.reset();
            break;
        }
        Waiting next = std::move(relay->queue.front());
        relay->queue.pop_front();
        relay->in_hand = true;
        lock.unlock();
        const bool handled = handle_queued(*relay, next);
        lock.lock();
        relay->in_hand = false;
        ++relay->done;
        if (!handled) ++relay->exit_dropped;
        b.progress.notify_all();
        if (relay->queue.empty() && (b.over_cap || relay->exit_dropped) && !relay->let_go) {
            const auto over = std::exchange(b.over_cap, 0);
            const auto at_exit = std::exchange(relay->exit_dropped, 0);
            lock.unlock();
            if (over)
                say(fmt::format("[kestro] {} log record(s) dropped: the log handlers fell {} records behind\n", over,
                                kMaxWaiting));
            if (at_exit) say(fmt::format("[kestro] {} log record(s) not handled: the interpreter was exiting\n", at_exit));
            lock.lock();
        }
    }
    b.progress.notify_all();
    lock.unlock();
    if (InterpreterSection section; section && has_state) {
        pyb::gil_scoped_acquire gil;
        gil.dec_ref();
    }  // else the state goes with the interpreter
}

// Stops waiting for the current handlers' thread: the records it has not handled are dropped and
// counted in one line on standard error, not through the handlers. With the interpreter lock held.
void let_go(const char* why) {
    Bridge& b = bridge();
    std::deque<Waiting> dropped;
    bool busy = false;
    std::size_t over = 0;
    {
        std::lock_guard lock(b.mutex);
        if (!b.relay) return;
        Relay& r = *b.relay;
        r.let_go = true;
        dropped.swap(r.queue);
        busy = r.in_hand;
        over = std::exchange(b.over_cap, 0);
        r.wake.notify_one();
        b.relay.reset();
        b.progress.notify_all();
    }
    const std::size_t count = dropped.size() + over;
    drop_python_records(dropped);
    if (busy || count)
        say(fmt::format("[kestro] stopped waiting for the log handlers ({}): {} log record(s) not handled{}\n", why,
                        count, busy ? ", and a handler still running" : ""));
}

// Waits, the interpreter lock let go, until the records queued before the call are handled or
// `deadline` passes (true once they are). With `check_signals`, a pending signal ends the wait: its
// exception is set and false returned.
bool wait_for_handled(Deadline deadline, bool check_signals, bool& interrupted) {
    Bridge& b = bridge();
    std::shared_ptr<Relay> target;
    std::uint64_t upto = 0;
    {
        std::lock_guard lock(b.mutex);
        target = b.relay;
        if (target) upto = target->queued;
    }
    if (!target) return true;
    for (;;) {
        bool handled;
        {
            GilRelease released;
            std::unique_lock lock(b.mutex);
            const auto turn = std::min(deadline, deadline_after(kSignalTurn));
            handled = wait_until_deadline(b.progress, lock, turn,
                                          [&] { return b.relay != target || target->done >= upto; });
        }
        if (handled) return true;
        if (SteadyClock::now() >= deadline) return false;
        if (check_signals && PyErr_CheckSignals() != 0) {
            interrupted = true;
            return false;
        }
    }
}

// The package's records go the native ones' way while a worker runs. Added once; added again where a
// logging configuration removed it. With the interpreter lock held.
void divert_package_records() {
    if (!g_package_logger) {
        g_package_logger = new pyb::object(pyb::module_::import("logging").attr("getLogger")("kestro"));
        g_package_filter = new pyb::object(pyb::cpp_function(&pass_package_record));
    }
    pyb::object filters = g_package_logger->attr("filters");
    if (!filters.contains(*g_package_filter)) g_package_logger->attr("addFilter")(*g_package_filter);
}

void start_afresh_after_fork() { g_bridge = new Bridge; }

pyb::object make_init_native_logging(pyb::module_& m) {
    return def_function_noargs(
        m, "_init_native_logging",
        "_init_native_logging()\n--\n\nActivate the bridge from native log records to Python's logging.\n\n"
        "Called explicitly from the package's logging configuration (`kestro.log_config.configure()`)\n"
        "rather than at module initialisation, so that a cold import, which can run while a\n"
        "connection pool is blocking the interpreter lock on retries, does not trip the bridge's\n"
        "flush path.",
        [] {
            try {
                pyb::module_::import("logging");
            } catch (pyb::error_already_set& e) {
                throw std::runtime_error("Failed to initialize python logging: " + std::string(e.what()));
            }
            bool expected = false;
            if (!g_installed.compare_exchange_strong(expected, true)) return;  // a second call changes nothing
            g_loggers = new std::unordered_map<std::string, CachedLogger>();  // lives for the process
            log::set_max_level(log::Level::Debug);
            log::set_sink(sink);
        });
}

MemberRegistration reg(Member::InitNativeLogging, "_init_native_logging", make_init_native_logging);

}  // namespace log_bridge

WorkerLogging::WorkerLogging(StopRequestScope& requests) : requests_(requests) {
    static const bool fork_watched = [] { return pthread_atfork(nullptr, nullptr, &log_bridge::start_afresh_after_fork) == 0; }();
    (void)fork_watched;
    watch_interpreter_exit();
    log_bridge::divert_package_records();
    log_bridge::Bridge& b = log_bridge::bridge();
    std::lock_guard lock(b.mutex);
    b.runs.push_back(this);
}

WorkerLogging::~WorkerLogging() {
    if (!open_) return;
    bool interrupted = false;
    if (!log_bridge::wait_for_handled(deadline_after(log_bridge::kUnstoppedRunWait), false, interrupted))
        log_bridge::let_go("run_worker ended without its stop");
    close();
}

void WorkerLogging::finish(Deadline deadline, const char* why) {
    bool interrupted = false;
    if (!log_bridge::wait_for_handled(deadline, true, interrupted)) {
        if (interrupted) {
            pyb::error_already_set interrupt;
            log_bridge::let_go("the wait was interrupted");
            close();
            throw interrupt;
        }
        log_bridge::let_go(why);
    }
    close();
}

void WorkerLogging::close() {
    if (!open_) return;
    open_ = false;
    log_bridge::Bridge& b = log_bridge::bridge();
    std::lock_guard lock(b.mutex);
    std::erase(b.runs, this);
    if (b.runs.empty() && b.relay) b.relay->wake.notify_one();
}

}  // namespace kestro::py
