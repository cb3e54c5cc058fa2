// PyQueue.run_worker turns the calling thread into a worker: it builds the scheduler state and the
// chosen pool, starts the scheduler thread and the events thread, and then stays in the result loop
// until shutdown, a finished scheduler or a pending Python signal. The loop stores outcomes as they come
// and passes their events on; the listeners get them on the events thread, so none of them holds back
// the storing of an outcome.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/scheduler/heartbeat.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/start_check.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/connection_pool.hpp"
#include "core/util/deadline.hpp"
#include "core/util/log.hpp"
#include "core/util/uuid.hpp"
#include "core/scheduler/worker_settings.hpp"
#include "core/worker/registry_fingerprint.hpp"
#include "core/worker/worker_settings.hpp"
#include "python/event_relay.hpp"
#include "python/native_async/pool.hpp"
#include "core/worker/prefork/pool.hpp"
#include "python/prefork_pool.hpp"
#include "python/interpreter_exit.hpp"
#include "python/lingering_work.hpp"
#include "python/logging_bridge.hpp"
#include "python/process_mark.hpp"
#include "python/native_async/thread_watch.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_task_config.hpp"
#include "python/py_worker.hpp"
#include "python/py_worker_steps.hpp"
#include "python/py_worker_run.hpp"
#include "python/signal_watch.hpp"
#include "python/start_up_calls.hpp"
#include "python/stop_request.hpp"
#include "python/worker_registry.hpp"

namespace kestro::py {
namespace {

using namespace std::chrono_literals;
// A turn of the result loop: signals that arrive while it waits for results are handled at its end.
constexpr auto kReceiveTurn = CallBound::kLook;
// How long a batch of results waits for more before it is stored: short beside the receive turn, long
// beside the time a worker thread or child takes to report a quick job.
constexpr auto kBatchLinger = 1ms;
constexpr std::uint64_t kDefaultDrainSecs = 30;
// After the drain, or an interrupt: how long jobs still running get to report before the call
// returns without them.
constexpr auto kStopGrace = 4s;
// How long the executor's cancelled coroutines get to end and its loop to stop, while the results they
// send are still stored: the executor's own wait, counted from the stop's start. A coroutine blocking the
// loop on its cancel must not lengthen it: past it the loop is told to stop and joined for a second.
constexpr auto kExecutorStopWait = 5s;
// How long the executor's loop thread is waited for once the loop was told to stop; a loop blocked by a
// coroutine is let go.
constexpr double kExecutorJoinSecs = 1.0;
// How long a stop's last tries of what it owes the store (the hand-backs and outcomes the store did not
// answer) go on at least (a store back from a restart or a failover within it), once nothing else of the
// worker runs: each is tried at once, and again every kOwedTryEvery; one try begun before the end ends
// within the store call's own bound. Only while such writes are left: a stop has none as a rule.
constexpr auto kKeptHandBackWait = 2s;
// After a drain those tries go on until, counted from the request, the drain and every grace before their
// end have passed at their longest (the grace of the jobs still running, the coroutines' wait and the
// loop's join, the last tries' own wait): an outage that ends by then costs no job anything. What follows
// (the heartbeat, the registry row, the events, the log records) keeps its own bound, so the stop's stays
// twice the drain plus 20 s.
constexpr auto kOwedPastDrain = kStopGrace + kExecutorStopWait + 1s + kKeptHandBackWait;
// Meanwhile each is tried this often, whatever its back-off, so that a store back before the end is found
// in time: short beside the last second, long beside a refused connect (one a round).
constexpr auto kOwedTryEvery = 250ms;
// After an interrupt: how long the events still queued get before they are dropped.
constexpr auto kInterruptedEventsGrace = 1s;
// The log records still waiting for the handlers get what is left of the events' time, and at least
// this: the stop's own notices are among them. After a stop cut short, a moment only.
constexpr auto kLogGrace = 1s;
constexpr auto kCutShortLogGrace = 200ms;

const ParameterList kRunWorker{"PyQueue",
                               "run_worker",
                               {"task_registry", "task_configs", "queues", "drain_timeout_secs", "tags", "worker_id",
                                "resources", "threads", "async_concurrency", "queue_configs", "pool", "app_path",
                                "mesh_config"},
                               2};

constexpr const char* kRunWorkerDoc =
    "run_worker($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, "
    "worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, "
    "app_path=None, mesh_config=None)\n--\n\n"
    "Runs a worker on this thread until shutdown is requested, then drains and returns.";

worker::TaskOptions task_options(const PyTaskConfig& c) {
    worker::TaskOptions o;
    o.name = c.name;
    o.max_retries = static_cast<std::uint32_t>(c.max_retries);
    o.retry_backoff = c.retry_backoff;
    o.rate_limit = c.rate_limit;
    o.circuit_breaker_threshold = c.circuit_breaker_threshold;
    o.circuit_breaker_window = c.circuit_breaker_window;
    o.circuit_breaker_cooldown = c.circuit_breaker_cooldown;
    o.retry_delays = c.retry_delays;
    o.max_retry_delay = c.max_retry_delay;
    o.max_concurrent = c.max_concurrent;
    o.circuit_breaker_half_open_probes = c.circuit_breaker_half_open_probes;
    o.circuit_breaker_half_open_success_rate = c.circuit_breaker_half_open_success_rate;
    o.max_in_flight_per_task = c.max_in_flight_per_task;
    o.retry_budget = c.retry_budget;
    o.on_excess = c.on_excess;
    return o;
}

std::string join_queues(const std::vector<std::string>& queues) {
    std::string out;
    for (std::size_t i = 0; i < queues.size(); ++i) {
        if (i) out += ',';
        out += queues[i];
    }
    return out;
}

std::string host_name() {
    struct utsname u {};
    if (uname(&u) != 0) return "";
    std::string name = u.nodename;
    // Replace invalid UTF-8 with U+FFFD.
    return pyb::reinterpret_steal<pyb::str>(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                                                 "replace"))
        .cast<std::string>();
}

// The version with this process's pid namespace and start, by which a process of the same namespace
// tells whether the registration's pid still runs this process.
std::string sdk_version_of_process() {
    constexpr const char* kVersion = "2.0.0";
    const auto mark = own_process_mark();
    return mark ? version_with_mark(kVersion, *mark) : std::string(kVersion);
}

std::optional<std::string> fingerprint_of(const pyb::object& registry) {
    if (!pyb::isinstance<pyb::dict>(registry)) return std::nullopt;
    std::vector<std::string> keys;
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(registry))
        if (pyb::isinstance<pyb::str>(item.first)) keys.push_back(item.first.cast<std::string>());
    return worker::registry_fingerprint(std::move(keys));
}

// A registry that is not a dict of task names to callables would start a worker that takes every job
// and fails it (to the dead letters once its retries run out): refused before anything is taken.
void check_registry(const pyb::object& registry) {
    if (!pyb::isinstance<pyb::dict>(registry))
        raise_type_error(fmt::format("task_registry must be a dict of task names to callables, not '{}'",
                                     type_name(registry)));
    for (auto [name, fn] : pyb::reinterpret_borrow<pyb::dict>(registry)) {
        if (!pyb::isinstance<pyb::str>(name))
            raise_type_error(fmt::format("task_registry key {} is not a str", pyb::repr(name).cast<std::string>()));
        if (!PyCallable_Check(fn.ptr()))
            raise_type_error(fmt::format("task_registry[{}] is not callable: '{}' object",
                                         pyb::repr(name).cast<std::string>(), type_name(fn)));
    }
}

// Prefork children take their tasks from the application path alone: without one every job they are
// sent fails as not registered and retries into the dead letters. Refused before anything is taken.
void check_prefork_app(bool prefork, const std::optional<std::string>& app_path) {
    if (prefork && app_path.value_or("").empty())
        raise_value_error(
            "run_worker(pool=\"prefork\") needs app_path: the children load their tasks from it "
            "('module[:attribute]' or a file path), not from task_registry");
}

pyb::dict copy_retry_filters() {
    pyb::dict filters;
    pyb::object queue_ref = pyb::module_::import("kestro.context").attr("_queue_ref");
    if (queue_ref.is_none()) return filters;
    pyb::object source;
    try {
        source = queue_ref.attr("_task_retry_filters");
    } catch (pyb::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a Ctrl-C, not an unreadable attribute
        return filters;  // unreadable: no filters
    }
    if (!pyb::isinstance<pyb::dict>(source))
        raise_type_error(fmt::format("'{}' object cannot be converted to 'PyDict'",
                                     pyb::str(source.get_type().attr("__name__")).cast<std::string>()));
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(source)) filters[item.first] = item.second;
    return filters;
}

enum class Turn { Result, Shutdown, Timeout, Disconnected };

// Everything the result loop holds for its whole life.
struct Loop {
    ChannelReceiver<JobResult> results;
    std::shared_ptr<scheduler::SchedulerState> state;
    std::shared_ptr<RunState> run_state;
    std::thread scheduler_thread;
    std::shared_ptr<std::atomic<bool>> scheduler_done;
    std::shared_ptr<scheduler::ExecutorPool> pool;
    std::shared_ptr<NativeAsyncPool> native_pool;  // null for the prefork pool
    pyb::object async_executor;                    // None for the prefork pool
    std::string worker_id;
    Registered registered;
    // Where the work of this worker's attempts is counted while it runs (and an earlier run's of this id).
    AttemptWorks attempt_work;
    Storage storage;
    std::shared_ptr<CancelChannel> pool_slot;
    std::uint64_t drain_secs;
    std::size_t batch_target;  // results worth waiting a moment for before a batch is stored
    StopRequestScope* stop_requests;  // what the loop's callbacks asked to end the call with
    std::unique_ptr<EventRelay> events;
    WorkerLogging* logs;  // the worker's log records, on the handlers' own thread
    scheduler::HeartbeatThread* heartbeat;  // stamps the row until the stop leaves the registry
    std::chrono::steady_clock::time_point began;  // when the worker was up
    // Gives up this thread's store calls as a signal arrives, so that its handler runs at once (none off
    // the main thread).
    SignalWatch* signals = nullptr;
};

// The flag of the store calls that give up as a signal arrives.
const std::atomic<bool>* signal_flag(const Loop& loop) { return loop.signals ? loop.signals->arrived() : nullptr; }

// Just before the pending signal handlers run: a signal the watch saw is being handled now.
void handling_signals(Loop& loop) {
    if (loop.signals) loop.signals->clear_before_handlers();
}

// How a stop goes: after the drain, after an interrupt (the drain skipped: the call ends with that
// exception), or cut short by a further interrupt during one of its waits, which ends every wait at once.
struct Stopping {
    bool interrupted = false;
    // When the drain's count began, for a stop that drained: what the stop owes the store is tried until
    // kOwedPastDrain past the drain's end.
    std::optional<Deadline> drained_from;
    bool cut_short = false;
    // What cut the stop short, raised when the call ends without an exception of its own.
    std::optional<pyb::error_already_set> cut_by;
};

// The async pool's loop ended under the worker (a task's SystemExit or KeyboardInterrupt, a stray
// loop.stop()): no coroutine runs any more, so the call ends, raising a RuntimeError that names it.
void check_async_loop(Loop& loop) {
    if (!loop.async_executor.is_none()) loop.async_executor.attr("raise_if_ended")();
}

// Another process took this worker's id over: it was held up past the liveness window and found dead.
// The claims under the id are that process's now; this worker takes and starts nothing more.
void check_worker_id(Loop& loop) {
    if (!loop.state->id_lost.load()) return;
    std::string holder;
    {
        std::lock_guard lock(loop.state->id_lost_mutex);
        holder = loop.state->id_lost_to;
    }
    raise(PyExc_RuntimeError,
          fmt::format("worker {} stopped: another process ({}) took its worker id over while this one was held up "
                      "past the {} s liveness window; the jobs it had claimed are that process's to recover",
                      loop.worker_id, holder, scheduler::kLiveWorkerWindowMs / 1000));
}

// A pending signal's exception, or one a callback raised to stop (a Ctrl-C landing in a log handler on
// this thread, a KeyboardInterrupt or sys.exit() in a listener on the events thread), ends the call, as
// does the async pool's loop ending. The outcomes of the turn are stored and their events queued already.
void check_signals(Loop& loop) {
    loop.stop_requests->raise_kept();
    loop.events->raise_handed();
    handling_signals(loop);
    if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    check_async_loop(loop);
    check_worker_id(loop);
}

// The events of one turn to the events thread, in the order they happened: what was reported before the
// batch was stored (attempts that began, outcomes applied on other paths: sheds, the
// maintenance, later tries, cancelled dependents), the batch's outcomes, then what was reported since.
void pass_on_events(Loop& loop, std::vector<ResultOutcome> before, std::vector<Result<ResultOutcome>> entries) {
    for (auto& entry : entries) {
        if (entry) {
            before.push_back(std::move(*entry));
        } else if (loop.state->outcome_outage.failing.load(std::memory_order_acquire)) {
            // An outcome the store did not take while it fails outcome writes: kept to be written again, and
            // reported by the result handler as part of that run, not once per outcome here.
            LOG_DEBUG(log::kPyWorker, "[kestro] result handling error: {}", entry.error().message());
        } else {
            LOG_ERROR(log::kPyWorker, "[kestro] result handling error: {}", entry.error().message());
        }
    }
    auto since = scheduler::take_reported(*loop.state);
    std::move(since.begin(), since.end(), std::back_inserter(before));
    loop.events->send(std::move(before));
}

// Waits for a result with the interpreter lock released and, when one came, takes everything else
// already waiting and hands the batch to the result handler before the lock is taken back: one release
// and one re-take of the lock per batch. Every turn passes on the events reported meanwhile.
Turn receive_and_handle(Loop& loop, bool check_shutdown, Deadline until) {
    GilRelease released;
    if (check_shutdown && loop.run_state->shutdown_requested()) {
        pass_on_events(loop, {}, {});
        return Turn::Shutdown;
    }
    constexpr auto kAll = std::numeric_limits<std::size_t>::max();
    auto r = loop.results.receive_up_to(kAll, until);
    if (!r) {
        pass_on_events(loop, {}, {});
        return r.error() == RecvError::Disconnected ? Turn::Disconnected : Turn::Timeout;
    }
    std::vector<JobResult> batch = std::move(*r);
    // Each batch is one store transaction: while only a few results are in, give the others a moment to
    // arrive, bounded by kBatchLinger and by the turn's own deadline. Once every job in flight has
    // answered, none is coming.
    const auto linger_end = std::min(until, deadline_after(kBatchLinger));
    while (batch.size() < loop.batch_target && batch.size() < scheduler::in_flight_count(*loop.state) &&
           SteadyClock::now() < linger_end) {
        auto more = loop.results.receive_up_to(kAll, linger_end);
        if (!more) break;
        std::move(more->begin(), more->end(), std::back_inserter(batch));
    }
    // Taken before the batch is stored: a job it puts back can start again at once, and that start
    // must not be raised before what ended the attempt.
    auto before = scheduler::take_reported(*loop.state, &batch);
    auto entries = result_handler::handle_results(*loop.state, std::move(batch));
    pass_on_events(loop, std::move(before), std::move(entries));
    return Turn::Result;
}

Turn receive_and_handle(Loop& loop, bool check_shutdown) {
    return receive_and_handle(loop, check_shutdown, deadline_after(kReceiveTurn));
}

bool scheduler_finished_and_idle(Loop& loop) {
    if (!loop.scheduler_done->load()) return false;
    {
        // Outcomes whose store write failed: with the scheduler stopped, only this loop applies them.
        GilRelease released;
        result_handler::retry_unapplied(*loop.state);
    }
    return scheduler::in_flight_is_empty(*loop.state);
}

// The jobs the pools will not start now that the stop has begun go back to the store as they come: at
// once for those they hold, when the loop gets to them for coroutines handed to it. Handed back here, on
// the stop's own thread, and not on the pool's: a slow store then holds back no child's shutdown.
void hand_back_turned_away(Loop& loop) {
    GilRelease released;
    if (auto jobs = loop.pool->take_unstarted(); !jobs.empty()) scheduler::hand_back_unstarted(*loop.state, jobs);
    if (!loop.native_pool) return;
    if (auto jobs = loop.native_pool->take_turned_away(); !jobs.empty()) scheduler::hand_back_unstarted(*loop.state, jobs);
}

// Answers when its count began (the request).
Deadline drain(Loop& loop) {
    {
        GilRelease released;
        loop.state->shutdown.notify_one();
        // A stopping worker starts no job: only those running get the drain.
        if (loop.native_pool) loop.native_pool->request_stop();
    }
    // Counted from the request, not from when this loop got to it (a batch of results may have held it); a
    // request made before the worker was up counts from then.
    const auto asked = std::chrono::steady_clock::now();
    const auto start = std::clamp(loop.run_state->shutdown_requested_at().value_or(asked), std::min(loop.began, asked), asked);
    // Its store calls (outcomes, hand-backs) end with the drain, whatever the store does.
    const CallBound bound(nullptr, start + std::chrono::seconds(std::min<std::uint64_t>(loop.drain_secs, UINT32_MAX)));
    // The heartbeat thread stamps the row through the stop; without one, a long drain stamps it itself, or
    // other workers would take the jobs still running here for orphans.
    auto stamped = start - scheduler::kHeartbeatPeriod;
    for (;;) {
        if (const auto now = std::chrono::steady_clock::now();
            !loop.heartbeat && now - stamped >= scheduler::kHeartbeatPeriod) {
            stamped = now;
            GilRelease released;
            (void)scheduler::stamp_heartbeat(*loop.state);
        }
        {
            // Nor does the maintenance write again the hand-backs the store did not answer.
            GilRelease released;
            scheduler::retry_hand_backs(*loop.state);
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        auto secs = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        if (static_cast<std::uint64_t>(secs) >= loop.drain_secs) return start;
        hand_back_turned_away(loop);
        const Turn turn = receive_and_handle(loop, false);
        check_signals(loop);
        if (turn == Turn::Disconnected) return start;
        else if (turn == Turn::Timeout && scheduler_finished_and_idle(loop)) return start;
    }
}

// Takes everything already waiting in the result channel and stores it.
void store_waiting_results(Loop& loop) { (void)receive_and_handle(loop, false, Deadline::min()); }

// How long the registry leave (one store call, two with work left running) may wait for the store: a row
// left then goes stale, and is taken over 30 s after its last stamp.
constexpr auto kLeaveWait = 2s;

// Stops the executor outright, for a run that never got to its result loop.
void stop_async_executor(const pyb::object& executor) {
    if (executor.is_none()) return;
    try {
        executor.attr("stop")();
    } catch (pyb::error_already_set& e) {
        if (keep_stop_request(e)) return;
        LOG_WARN(log::kPyWorker, "[kestro] async executor stop failed: {}", pyb::str(e.value()).cast<std::string>());
    }
}

// The last of a worker's stop: the queue's pool slot emptied, and the registry row removed, or, while
// work of its attempts still runs in this process (thread work, a sync body the stop gave up on, a
// coroutine's body on a loop the stop let go), kept and stamped by the keeper until that work has
// returned: no other worker takes its job over meanwhile.
void leave(CancelChannel& pool_slot, const Storage& storage, const Registered& registered, AttemptWorks attempt_work) {
    {
        std::lock_guard lock(pool_slot.mutex);
        pool_slot.pool.reset();
    }
    GilRelease released;
    const CallBound bound(nullptr, deadline_after(kLeaveWait));
    leave_registry(storage, registered, std::move(attempt_work));
}

// Ends the stop at once: the pool waits for nothing more, and what still runs is left claimed.
void cut_short(Loop& loop, Stopping& how, std::optional<pyb::error_already_set> by) {
    if (!how.cut_by && by) how.cut_by.emplace(std::move(*by));
    if (how.cut_short) return;
    how.cut_short = true;
    LOG_WARN(log::kPyWorker,
             "[kestro] worker stop interrupted: not waiting for the jobs still running; they stay claimed until the "
             "store recovers them");
    GilRelease released;
    loop.pool->stop_now();
}

// Between the waits of a stop: a pending signal's exception (a Ctrl-C), or a stop request a callback
// raised, cuts the stop short. True once it is cut short.
bool stop_cut_short(Loop& loop, Stopping& how) {
    if (how.cut_short) return true;
    try {
        loop.stop_requests->raise_kept();
        handling_signals(loop);
        if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    } catch (pyb::error_already_set& e) {
        cut_short(loop, how, std::move(e));
    }
    return how.cut_short;
}

// A Python call of the stop: an interrupt landing in it cuts the stop short, any other failure is logged.
template <typename Call>
void stop_call(Loop& loop, Stopping& how, const char* what, Call&& call) {
    try {
        call();
    } catch (pyb::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
            LOG_WARN(log::kPyWorker, "[kestro] {} failed: {}", what, pyb::str(e.value()).cast<std::string>());
            return;
        }
        cut_short(loop, how, std::move(e));
    }
}

// The coroutines are cancelled (a cancelled attempt reports nothing) and given a bounded time to end,
// while the results the loop still sends are stored: nothing on the loop's thread waits for room in
// the channel. Then the loop's thread is joined, or let go when a coroutine blocks it.
void stop_async_executor(Loop& loop, Stopping& how) {
    const pyb::object& executor = loop.async_executor;
    if (executor.is_none()) return;
    if (!how.cut_short) {
        stop_call(loop, how, "async executor stop", [&] { executor.attr("begin_stop")(); });
        const auto bound = deadline_after(kExecutorStopWait);
        while (!stop_cut_short(loop, how) && SteadyClock::now() < bound) {
            bool stopped = true;
            stop_call(loop, how, "async executor stop", [&] { stopped = executor.attr("stopped")().cast<bool>(); });
            if (stopped) break;
            (void)receive_and_handle(loop, false, std::min(bound, deadline_after(50ms)));
        }
    }
    stop_call(loop, how, "async executor stop", [&] {
        if (!executor.attr("finish_stop")(kExecutorJoinSecs).cast<bool>())
            LOG_WARN(log::kPyWorker, "[kestro] the async executor's loop is still blocked by a task; left running");
    });
}

// The coroutine jobs handed to the async pool's loop that never began go back, once that loop has ended or
// the stop has let it go (a coroutine blocks it), and none of them begins after that. Those that began
// stay claimed.
void hand_back_never_begun(Loop& loop, Stopping& how) {
    if (!loop.native_pool) return;
    std::vector<Job> never_begun;
    stop_call(loop, how, "async executor check", [&] { never_begun = loop.native_pool->jobs_never_begun(); });
    if (never_begun.empty()) return;
    GilRelease released;
    scheduler::hand_back_unstarted(*loop.state, never_begun);
}

// Whether the async pool's loop has ended on its own: before the stop's begin_stop, a loop that has
// ended is one that died.
bool async_loop_died(Loop& loop, Stopping& how) {
    if (!loop.native_pool || loop.async_executor.is_none()) return false;
    bool ended = false;
    stop_call(loop, how, "async executor check", [&] { ended = loop.async_executor.attr("stopped")().cast<bool>(); });
    return ended;
}

// What the stop owes the store (the hand-backs of jobs it never started, the outcomes of jobs that ended)
// written until `until`, once nothing else of the worker takes or runs a job: every one tried each round,
// a round every kOwedTryEvery, each round trying the store at once (ConnectRound: one connect a round, the
// pool's back-off regardless), so a store back shortly before the end is found in time. The jobs takes
// whose answer was lost may have moved are looked for in the same rounds. What the store has still not
// answered then is left to its recovery, each logged; a stop cut short leaves it at once.
void pay_owed(Loop& loop, Stopping& how, Deadline until) {
    auto next_round = SteadyClock::now();
    for (;;) {
        if (stop_cut_short(loop, how)) break;
        {
            GilRelease released;
            if (SteadyClock::now() >= next_round) {
                next_round = deadline_after(kOwedTryEvery);
                {
                    const ConnectRound round;
                    scheduler::retry_hand_backs(*loop.state, Deadline::max());
                    result_handler::retry_unapplied(*loop.state, Deadline::max());
                    // Tried while the stop waits for the rest, and not waited for alone: a take whose answer
                    // was lost may have taken nothing, and an idle worker stops at once while the store is away.
                    (void)scheduler::give_back_unanswered_takes(*loop.state);
                }
                // The outcomes that landed raise their events as they land.
                pass_on_events(loop, {}, {});
                if (!scheduler::hand_backs_kept(*loop.state) && !result_handler::outcomes_kept(*loop.state)) break;
            }
            if (SteadyClock::now() >= until) break;
            // Signals are looked at every turn between the rounds.
            std::this_thread::sleep_until(std::min({until, next_round, deadline_after(kReceiveTurn)}));
        }
    }
    const std::string_view why = how.cut_short ? "the stop was interrupted" : "the store did not answer";
    GilRelease released;
    (void)scheduler::leave_kept_hand_backs(*loop.state, why);
    (void)scheduler::leave_unanswered_takes(*loop.state, why);
    (void)result_handler::leave_unapplied(*loop.state, why);
}

// Stops taking and starting jobs, then gives what is still running until `grace_end` to report:
// every outcome that arrives before the call returns is stored. Jobs the pool was sent but never
// started go back to the store. The scheduler thread is always joined, so no job is taken from the
// store once the call has returned or raised; synchronous jobs still running at `grace_end` are left
// to finish on their own, and the store's recovery later finds the ones they never report. A stop cut
// short waits for none of them.
void stop_pools(Loop& loop, Stopping& how, Deadline grace_end) {
    // A further signal cuts the stop short at once, its store calls included (not the registry leave after
    // it, which keeps its own bound).
    const CallBound on_signal(signal_flag(loop));
    // The store calls of the grace (outcomes, hand-backs) end with it; what they leave is tried again below.
    std::optional<CallBound> bound(std::in_place, nullptr, grace_end);
    {
        GilRelease released;
        // Also when the loop ended because the result channel closed (a pool that could not start drops
        // its sender): the scheduler has not been told then, and joining it would wait forever.
        loop.state->shutdown.notify_one();
        loop.pool->request_stop();
    }
    bool handed_back = false;
    bool dead_loop_emptied = false;
    for (;;) {
        if (!handed_back && loop.scheduler_done->load()) {
            // The pool task has ended: its list of unstarted jobs is complete.
            GilRelease released;
            scheduler::hand_back_unstarted(*loop.state, loop.pool->take_unstarted());
            handed_back = true;
        }
        if (handed_back && !dead_loop_emptied && async_loop_died(loop, how)) {
            // The coroutine jobs handed to the dead loop that never began go back too; those that began
            // never report, and stay claimed.
            hand_back_never_begun(loop, how);
            dead_loop_emptied = true;
        }
        hand_back_turned_away(loop);
        {
            GilRelease released;
            scheduler::retry_hand_backs(*loop.state);
            // Outcomes the drain's end cut short (their store calls gave up with it) are written again.
            result_handler::retry_unapplied(*loop.state);
        }
        // With the loop dead, only synchronous jobs can still report (what was sent is stored below).
        if (handed_back && (how.cut_short || scheduler::in_flight_is_empty(*loop.state) ||
                            SteadyClock::now() >= grace_end ||
                            (dead_loop_emptied && loop.native_pool->sync_jobs_held() == 0)))
            break;
        // Past the grace the scheduler thread is still waited for (a prefork pool lets its children finish
        // within a grace of its own), and results still read meanwhile: a pool task blocked on a full
        // result channel could not end otherwise.
        const Turn turn = receive_and_handle(loop, false, std::min(deadline_after(kReceiveTurn), grace_end));
        (void)stop_cut_short(loop, how);
        if (turn == Turn::Disconnected || (turn != Turn::Result && SteadyClock::now() >= grace_end)) {
            GilRelease released;
            std::this_thread::sleep_for(10ms);
        }
    }
    {
        GilRelease released;
        if (loop.scheduler_thread.joinable()) loop.scheduler_thread.join();
    }
    std::vector<Job> unstarted;
    if (loop.native_pool &&
        !loop.native_pool->join_sync_threads(how.cut_short ? Deadline::min() : grace_end, unstarted))
        LOG_WARN(log::kPyWorker,
                 "[kestro] synchronous jobs still running when the worker stopped; they stay claimed until the "
                 "store recovers them");
    if (!unstarted.empty()) {
        GilRelease released;
        scheduler::hand_back_unstarted(*loop.state, unstarted);
    }
    // The executor's own wait bounds the results it stores meanwhile.
    bound.reset();
    bound.emplace(nullptr, deadline_after(kExecutorStopWait + 1s));  // its wait, and its join's second
    stop_async_executor(loop, how);
    // What is left, the last tries of what the stop owes the store included, gets kKeptHandBackWait in all,
    // and after a drain until kOwedPastDrain past the drain's end.
    auto last_end = deadline_after(kKeptHandBackWait);
    if (how.drained_from && !how.interrupted)
        last_end = std::max(last_end, *how.drained_from +
                                          std::chrono::seconds(std::min<std::uint64_t>(loop.drain_secs, UINT32_MAX)) +
                                          kOwedPastDrain);
    bound.reset();
    bound.emplace(nullptr, last_end);
    // A loop let go may never get to the jobs it holds: taken back before the last look at those turned away.
    hand_back_never_begun(loop, how);
    // Coroutines the stop cut before they began, their permits let go with the loop.
    hand_back_turned_away(loop);
    store_waiting_results(loop);
    // Nothing takes, hands back or runs a job any more: what the store did not answer gets its last tries.
    pay_owed(loop, how, last_end);
}

// The log records the worker's threads logged reach the handlers before the call returns, until
// `deadline`; an interrupt while they do drops the rest, as for the events.
void finish_logs(Loop& loop, Stopping& how, Deadline deadline, const char* why) {
    try {
        loop.logs->finish(deadline, why);
    } catch (pyb::error_already_set& e) {
        if (!how.cut_by) how.cut_by.emplace(std::move(e));
    }
}

// Before the row is left (or handed to the keeper): a stamp after it would write it again.
void stop_heartbeat(scheduler::HeartbeatThread* heartbeat) {
    if (!heartbeat) return;
    GilRelease released;
    heartbeat->stop();
}

// Once nothing of the worker runs, the events still queued are raised before the call returns: after a
// drain for up to the drain timeout in all (the rest dropped, counted in one warning), after an interrupt
// for a moment, after a stop cut short not at all. The log records still waiting then get what is left
// of that time, and at least a second (a moment after a stop cut short).
void stop(Loop& loop, Stopping& how) {
    stop_pools(loop, how, deadline_after(kStopGrace));
    stop_heartbeat(loop.heartbeat);
    leave(*loop.pool_slot, loop.storage, loop.registered, loop.attempt_work);
    // A Ctrl-C during those two, whose waits (up to 5 s and 2 s with the store away) look at no signal: it
    // cuts the rest short, and is not left pending to land in the caller's own handling.
    (void)stop_cut_short(loop, how);
    if (how.cut_short) {
        loop.events->drop("the stop was interrupted");
        return finish_logs(loop, how, deadline_after(kCutShortLogGrace), "the stop was interrupted");
    }
    const auto drain = std::chrono::seconds(std::min<std::uint64_t>(loop.drain_secs, UINT32_MAX));
    const auto events_end = deadline_after(how.interrupted ? kInterruptedEventsGrace : drain);
    try {
        if (how.interrupted) loop.events->finish_within(deadline_after(kInterruptedEventsGrace));
        else loop.events->finish(drain);
    } catch (pyb::error_already_set& e) {
        // An interrupt while the listeners finish: the events were let go already.
        if (!how.cut_by) how.cut_by.emplace(std::move(e));
    }
    finish_logs(loop, how, std::max(events_end, deadline_after(kLogGrace)),
                how.interrupted ? "the interrupted stop's grace passed" : "the drain timeout passed");
}

// Answers when the drain's count began, for a loop that ended in a drain.
std::optional<Deadline> result_loop(Loop& loop) {
    // Its drain's too.
    const CallBound on_signal(signal_flag(loop));
    for (;;) {
        Turn turn;
        {
            // The store calls in progress as the stop is asked (a batch's outcomes) give up: what they owed is
            // kept for the stop to write, and the stop begins now, not when the store answers.
            const CallBound stopping(&loop.state->ticks.stopped);
            turn = receive_and_handle(loop, true);
        }
        check_signals(loop);
        if (turn == Turn::Result) continue;
        if (turn == Turn::Shutdown) return drain(loop);
        if (turn == Turn::Disconnected || scheduler_finished_and_idle(loop)) return std::nullopt;
    }
}

pyb::object run_worker(PyQueue& q, const Frame& f) {
    StopRequestScope stop_requests;
    CountedRun counted(q.run_state);
    // From here the worker's log records go to the handlers on a thread of their own.
    WorkerLogging logs(stop_requests);
    pyb::object task_registry = f.get<AnyObject>(0).value;
    check_registry(task_registry);
    std::vector<worker::TaskOptions> tasks;
    {
        pyb::list keep_alive;
        for (pyb::handle item : sequence_items(f.slot(1), keep_alive))
            tasks.push_back(task_options(instance_argument<PyTaskConfig>(item, "PyTaskConfig")));
    }
    auto queues = f.opt<std::vector<std::string>>(2).value_or(std::vector<std::string>{"default"});
    auto drain_secs = f.opt<std::uint64_t>(3);
    auto tags = f.opt<std::string>(4);
    auto worker_id = f.opt<std::string>(5);
    auto resources = f.opt<std::string>(6);
    auto threads = f.get<std::int32_t>(7, 1);
    auto async_concurrency = f.get<std::int32_t>(8, 100);
    auto queue_configs = f.opt<std::string>(9);
    auto pool_name = f.opt<std::string>(10);
    auto app_path = f.opt<std::string>(11);
    (void)f.opt<std::string>(12);  // mesh_config: accepted, not used

    const bool prefork = pool_name && *pool_name == "prefork";
    check_prefork_app(prefork, app_path);
    const std::string queues_text = join_queues(queues);
    const std::uint64_t workers = std::max<std::uint64_t>(q.workers, 1);
    const std::int32_t async_slots = std::max<std::int32_t>(async_concurrency, 1);

    scheduler::SchedulerConfig config;
    config.result_ttl_ms = q.result_ttl_ms;
    config.max_in_flight = scheduler::max_in_flight(workers, async_concurrency, prefork);
    config.dlq_auto_retry_delay_ms = q.dlq_auto_retry_delay_ms;
    config.retention = q.retention;
    config.poll_interval = scheduler::poll_interval_from_ms(q.scheduler_poll_interval_ms);
    config.batch_size = q.scheduler_batch_size;
    config.reap_interval_ticks = q.scheduler_reap_interval;
    config.periodic_interval_ticks = 60;
    config.cleanup_interval_ticks = q.scheduler_cleanup_interval;
    config.dlq_auto_retry_max = static_cast<std::uint32_t>(q.dlq_auto_retry_max);
    config.dlq_auto_retry_interval_ticks = 60;
    const std::string id = worker_id.value_or(uuid_v7());
    // Before anything is built: a second call under an id this process runs is refused at once.
    RunningWorkerId running_id(id);

    auto state = scheduler::new_scheduler_state(q.storage.clone(), queues, config, q.namespace_);
    // Every claim this worker takes, and its step sessions, carry the worker id as owner.
    state->owner = id;
    // Listeners learn here that a job's attempt began (the workflow tracker marks its node running).
    state->report_starts = true;
    // Both pools stop each job they run at its deadline and report it timed out: the prefork watchdog
    // kills the child, the native pool interrupts the Python code (a blocking C call once it returns).
    state->pool_stops_late_jobs = true;
    pyb::object worker_steps = WorkerSteps::new_py_object(id, q.namespace_, q.storage.clone());

    pyb::dict retry_filters = copy_retry_filters();

    // From here a stop asked (SIGTERM's request_shutdown(), a Ctrl-C) gives up the start-up's store calls.
    StartUpCalls start_up(q.run_state, stop_requests);
    for (const auto& options : tasks) {
        auto task_config = worker::task_config_from(options);
        if (!task_config) raise_value_error(task_config.error());
        start_up.run([&] { scheduler::register_circuit_breaker(*state, options.name, std::move(*task_config)); });
    }

    if (queue_configs) {
        auto settings = scheduler::parse_queue_configs(*queue_configs);
        state->queue_configs = std::move(settings.queue_configs);
        state->codel_settings = std::move(settings.codel_settings);
        state->lifo_queues = std::move(settings.lifo_queues);
    }

    const auto capacity = scheduler::worker_channel_capacity(workers);
    auto [dispatch_tx, dispatch_rx] = Channel<Job>::open(capacity);
    auto [results_tx, results_rx] = Channel<JobResult>::open(capacity);

    WorkerRegistration registration{.worker_id = id,
                                    .queues = queues_text,
                                    .tags = tags,
                                    .resources = resources,
                                    .resource_health = std::nullopt,
                                    .threads = threads,
                                    .hostname = host_name(),
                                    .pid = static_cast<std::int32_t>(getpid()),
                                    .pool_type = pool_name,
                                    .sdk = "python",
                                    .sdk_version = sdk_version_of_process(),
                                    .registry_fingerprint = fingerprint_of(task_registry)};
    // The row's started_at is the instant before which claims under the id are an earlier process's.
    const Registered registered{.registration = registration, .started_at = state->started_at_ms};
    // Rows a stopped worker keeps are left at the interpreter's exit, before finalization.
    watch_keeper_exit();
    // An earlier run of this id in this process may have left work of its attempts running: its row is this
    // run's now, and its jobs are not this run's to recover while that work runs.
    Rejoined earlier = without_gil([&] { return rejoin_registry(id); });
    AttemptWorks attempt_work = earlier.works;
    // The earlier run's row stays kept as it was (or, held by another process now, is let go).
    auto keep_earlier_row = [&] {
        if (!attempt_work.empty() && earlier.earlier)
            without_gil([&] { leave_registry(q.storage, *earlier.earlier, attempt_work); });
    };
    bool now_registered = false;
    try {
        // Refused while another live process holds the id: its jobs are not this process's to take over.
        std::optional<WorkerIdentity> earlier_identity;
        if (earlier.earlier) earlier_identity = earlier.earlier->identity();
        now_registered = register_worker_id(q.storage, registration, registered.started_at, earlier_identity,
                                            q.namespace_, start_up);
    } catch (...) {
        keep_earlier_row();
        throw;
    }
    if (!now_registered) {
        // A stop asked before the worker was registered: nothing of it was built, and no job was taken. A
        // Ctrl-C's KeyboardInterrupt ends the call; a request_shutdown() is used up by it.
        keep_earlier_row();
        stop_requests.raise_kept();
        LOG_INFO(log::kPyWorker, "[kestro] worker {} stopped as it started: the stop was asked before its registration",
                 id);
        counted.running();
        return pyb::none();
    }

    // From the registration until the result loop runs, a failure, or a Ctrl-C landing in the executor's
    // start (Python code), ends the call with nothing of the worker left behind: no job was taken yet.
    std::shared_ptr<worker::prefork::PreforkPool> prefork_pool;
    pyb::object async_executor = pyb::none();
    std::optional<StopHook> stop_hook;
    std::optional<scheduler::HeartbeatThread> heartbeat;
    std::optional<Loop> started;
    try {
        // A Ctrl-C during the registration, which was made all the same: the row goes again.
        stop_requests.raise_kept();
        state->registration = registration;
        if (!attempt_work.empty())
            state->earlier_run_holds = [earlier = attempt_work](const std::string& job_id) {
                return any_holds(earlier, job_id);
            };
        std::shared_ptr<scheduler::ExecutorPool> pool;
        std::shared_ptr<NativeAsyncPool> native_pool;
        if (prefork) {
            // The children's grace at a stop is the drain time: a job the drain waits for is not killed first.
            // The children claim nothing themselves: their step sessions are fenced on this worker's id, in a
            // store each child opens for itself from the queue's address.
            prefork_pool = std::make_shared<worker::prefork::PreforkPool>(
                workers, app_path.value_or(""),
                worker::prefork::ChildInheritance{.claim_owner = id, .step_store = inherited_step_store(q)}, false,
                std::chrono::seconds(std::min<std::uint64_t>(drain_secs.value_or(kDefaultDrainSecs), UINT32_MAX)));
            prefork_pool->set_shared(state->leases);
            std::lock_guard lock(q.cancel_channel->mutex);
            q.cancel_channel->pool = std::make_shared<PoolSlotEntry>(prefork_pool);
            pool = prefork_pool;
        } else {
            pyb::object sender = PyResultSender::new_py_object(results_tx);
            pyb::object executor_class =
                pyb::module_::import("kestro.async_support.executor").attr("AsyncTaskExecutor");
            pyb::object queue_ref = pyb::module_::import("kestro.context").attr("_queue_ref");
            async_executor = executor_class(sender, task_registry, queue_ref, async_slots, worker_steps);
            async_executor.attr("start")();
            if (auto work = thread_watch_work(async_executor.attr("_thread_watch"))) attempt_work.push_back(work);
            native_pool = std::make_shared<NativeAsyncPool>(task_registry, retry_filters, async_executor, worker_steps,
                                                            workers, static_cast<std::uint64_t>(async_slots));
            attempt_work.push_back(native_pool->sync_work());
            pool = native_pool;
        }
        pool->set_start_check(scheduler::start_check(state));
        pool->set_start_take(scheduler::start_take(state));
        std::unique_ptr<EventRelay> events;
        try {
            events = std::make_unique<EventRelay>();
        } catch (const std::system_error& e) {
            raise(PyExc_RuntimeError, fmt::format("failed to spawn thread: {}", e.what()));
        }

        Loop& loop = started.emplace(Loop{.results = std::move(results_rx),
                                          .state = state,
                                          .run_state = q.run_state,
                                          .scheduler_thread = {},
                                          .scheduler_done = std::make_shared<std::atomic<bool>>(false),
                                          .pool = pool,
                                          .native_pool = native_pool,
                                          .async_executor = async_executor,
                                          .worker_id = id,
                                          .registered = registered,
                                          .attempt_work = attempt_work,
                                          .storage = q.storage.clone(),
                                          .pool_slot = q.cancel_channel,
                                          .drain_secs = drain_secs.value_or(kDefaultDrainSecs),
                                          .batch_target = std::max<std::size_t>(1, capacity / 2),
                                          .stop_requests = &stop_requests,
                                          .events = std::move(events),
                                          .logs = &logs,
                                          .heartbeat = nullptr,
                                          .began = std::chrono::steady_clock::now()});
        // A stopping worker takes no job, starts none it holds and puts none on a prefork child from the moment
        // the stop is asked, not from when the result loop gets to it (a batch of results may hold it for a
        // while). The request waits for no store call: a take in flight gives its jobs back as it answers, and
        // the pools are told first, so that a job the take sent them meanwhile goes back unstarted too. A
        // request already pending stops the takes before the first.
        stop_hook.emplace(q.run_state, [state = std::weak_ptr<scheduler::SchedulerState>(state),
                                         prefork = std::weak_ptr<worker::prefork::PreforkPool>(prefork_pool),
                                         native = std::weak_ptr<NativeAsyncPool>(native_pool)] {
            // Waits for a frame being queued on a child at most, never for the store.
            if (auto pool = prefork.lock()) pool->request_stop();
            // The async pool starts none of the jobs it holds ahead: they go back with the stop.
            if (auto pool = native.lock()) pool->request_stop();
            if (auto held = state.lock()) scheduler::stop_taking(*held);
        });
        try {
            // From here the worker is kept alive in the store by a thread of its own, whatever its store
            // calls cost.
            loop.heartbeat = &heartbeat.emplace(state);
            loop.scheduler_thread = std::thread(
                [results = std::move(results_tx), state, dispatch_tx = std::move(dispatch_tx), pool,
                 dispatch_rx = std::move(dispatch_rx), push = q.push_dispatch, done = loop.scheduler_done]() mutable {
                    scheduler::run(std::move(results), push, std::move(state), std::move(dispatch_tx),
                                   std::move(pool), std::move(dispatch_rx));
                    done->store(true);
                });
        } catch (const std::system_error& e) {
            raise(PyExc_RuntimeError, fmt::format("failed to spawn thread: {}", e.what()));
        }
    } catch (...) {
        stop_async_executor(async_executor);
        stop_heartbeat(heartbeat ? &*heartbeat : nullptr);
        leave(*q.cancel_channel, q.storage, registered, attempt_work);
        throw;
    }
    Loop& loop = *started;
    // From here until the call returns, the result loop's and the stop's store calls give up as a signal
    // arrives.
    SignalWatch signal_watch;
    loop.signals = &signal_watch;

    Stopping how;
    counted.running();
    try {
        how.drained_from = result_loop(loop);
    } catch (...) {
        // A pending signal (or any other failure) ends the call without the drain, but not before the
        // stop a drained worker makes: pools stopped and their threads joined, every result that arrives
        // within the grace stored, unstarted jobs handed back, the registry row removed. Left running,
        // the scheduler would go on claiming jobs nobody runs, and threads still running Python while the
        // interpreter exits abort the process; a row left behind shows a stopped worker as active. A
        // further interrupt during it cuts it short, and the call still raises this one exception.
        how.interrupted = true;
        // The signal behind it was handled, maybe by Python itself in code the main thread ran: the stop's
        // store calls give up only at a further one.
        signal_watch.clear_before_handlers();
        // Its store calls in progress give up as for request_shutdown(), which does this through the stop
        // hook: a take waiting for a connection or a lock, the maintenance; and no take begins after it.
        scheduler::stop_taking(*loop.state);
        stop(loop, how);
        throw;
    }
    stop(loop, how);
    if (how.cut_by) {
        pyb::error_already_set cut_by = std::move(*how.cut_by);
        how.cut_by.reset();
        throw cut_by;
    }
    // A loop that died after the result loop's last look, before the stop began on it.
    check_async_loop(loop);
    // A Ctrl-C that landed in a callback, or a listener's stop request, while the worker drained or stopped.
    stop_requests.raise_kept();
    loop.events->raise_handed();
    // A pool without a single child has run nothing, and handed back what it was sent.
    if (prefork_pool)
        if (auto failure = prefork_pool->start_failure()) raise(PyExc_RuntimeError, *failure);
    return pyb::none();
}

MethodBlock<PyQueue> worker_run_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kRunWorker, kRunWorkerDoc, [](PyQueue& q, const Frame& f) { return run_worker(q, f); });
});

}  // namespace
}  // namespace kestro::py
