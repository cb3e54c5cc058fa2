#include "python/native_async/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/scheduler/start_check.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "python/call_frame.hpp"
#include "python/interpreter_exit.hpp"
#include "python/native_async/deadline_watch.hpp"
#include "python/py_worker.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

constexpr const char* kPermitDoc =
    "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
    "The pool acquires a permit before handing a job to the Python executor, so the\n"
    "number of async jobs in flight stays bounded. The permit has to outlive the\n"
    "`submit_job` call — dispatch returns as soon as the coroutine is scheduled, long\n"
    "before it runs — so ownership passes to the coroutine frame itself. CPython then\n"
    "reclaims it on *every* exit path, including the ones that report nothing: an\n"
    "escaping `CancelledError`, a loop stopped mid-flight, or a future dropped before\n"
    "the coroutine ever ran. Releasing from the result-report path instead would leak a\n"
    "slot permanently on each of those.";

pyb::object add_permit_class(pyb::module_& module) {
    auto cls = make_class<PyJobPermit>(module, "PyJobPermit", kPermitDoc, ModuleName::Builtins);
    def_noargs(cls, "release", "release($self)\n--\n\nReturns the slot; a second call does nothing.",
               [](PyJobPermit& self) { self.release(); });
    def_noargs(cls, "confirm_start",
               "confirm_start($self)\n--\n\nTrue when the job may start now. When the pool checked it long enough "
               "ago that the worker may have been stopped since, the check is made again: False for a job another "
               "attempt holds now (nothing is reported) or whose attempt ran out of time (its time-out is then "
               "offered by try_report_refusal).",
               [](PyJobPermit& self) { return self.confirm_start(); });
    def_noargs(cls, "try_report_refusal",
               "try_report_refusal($self)\n--\n\nOffers the time-out of a job that confirm_start refused because its "
               "attempt ran out of time, without waiting: False while the result channel is full (offer it again "
               "later), True once it is sent or when there is nothing to send.",
               [](PyJobPermit& self) { return self.try_report_refusal(); });
    return cls;
}

MemberRegistration permit_registration(Member::PyJobPermit, "PyJobPermit", add_permit_class);

// Whether the registered task `name` is a coroutine function; nullopt while no task has that name.
std::optional<bool> task_kind(const pyb::object& registry, const std::string& name) {
    try {
        if (!pyb::isinstance<pyb::dict>(registry)) return std::nullopt;
        PyObject* fn = PyDict_GetItemString(registry.ptr(), name.c_str());
        if (!fn) return std::nullopt;
        auto f = pyb::reinterpret_borrow<pyb::object>(fn);
        if (!pyb::hasattr(f, "_kestro_is_async")) return false;
        return static_cast<bool>(pyb::bool_(f.attr("_kestro_is_async")));
    } catch (pyb::error_already_set&) {
        return std::nullopt;
    }
}

// How long before its attempt's deadline a job still waiting for a slot or permit goes back to the store
// (half its time limit for a short one): time for the hand-back to land before the deadline would end it.
constexpr std::int64_t kOutwaitMarginMs = 1000;

// Steady time in ms.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// How long the jobs the pool holds may start none before the worker takes more, however many it holds.
constexpr std::int64_t kHeldStallMs = 20;

// The check time of a job no check has passed for yet: a start asks the check first.
constexpr std::int64_t kNotChecked = std::numeric_limits<std::int64_t>::min();

// When a job waiting in the pool goes back: none without a time limit.
std::optional<std::int64_t> outwaited_at(const Job& job) {
    const auto deadline = attempt_deadline(job);
    if (!deadline) return std::nullopt;
    return saturating_sub(*deadline, std::min(kOutwaitMarginMs, job.timeout_ms / 2));
}

// The start taken without the interpreter lock: the take may read the store, and waits for the
// in-flight lock, which the result loop holds without the interpreter lock.
scheduler::StartVerdict take_start(const scheduler::StartTake& take, const Job& job, std::int64_t checked_at) {
    if (!take) return scheduler::StartVerdict::Start;
    pyb::gil_scoped_release released;
    return take(job, checked_at);
}

}  // namespace

void HeldJobs::settle() {
    settled_at_.store(steady_ms(), std::memory_order_relaxed);
    const std::uint64_t settled = settled_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (received_.load(std::memory_order_acquire) <= settled + low_mark()) room_->released();
}

bool HeldJobs::above_low_mark(std::uint64_t sent) const {
    // Armed before the count, as for room(): a settle from then on that brings the hold down to its mark
    // tells the worker.
    room_->counting();
    const std::uint64_t settled = settled_.load(std::memory_order_acquire);
    const std::uint64_t waiting = sent > settled ? sent - settled : 0;
    if (waiting <= low_mark()) return false;
    return steady_ms() - settled_at_.load(std::memory_order_relaxed) < kHeldStallMs;
}

bool PassedOver::note(Kind kind, const std::string& job_id) {
    std::lock_guard lock(mutex_);
    auto& ids = ids_[kind];
    if (ids.size() >= scheduler::kMostPassedOverPerKind) return false;
    ids.push_back(job_id);
    any_[kind].store(true, std::memory_order_release);
    return true;
}

bool PassedOver::behind(Kind kind) const {
    if (!any(kind)) return false;
    std::lock_guard lock(mutex_);
    return !ids_[kind].empty() && ids_[kind].size() < scheduler::kMostPassedOverPerKind;
}

bool PassedOver::forget(Kind kind) {
    if (!any(kind)) return false;
    std::lock_guard lock(mutex_);
    any_[kind].store(false, std::memory_order_release);
    return !std::exchange(ids_[kind], {}).empty();
}

std::vector<std::string> PassedOver::ids() const {
    // Read on every take: nothing to lock while no job is passed over.
    if (!any(kSync) && !any(kAsync)) return {};
    std::lock_guard lock(mutex_);
    std::vector<std::string> out = ids_[kSync];
    out.insert(out.end(), ids_[kAsync].begin(), ids_[kAsync].end());
    return out;
}

void PyJobPermit::release() {
    // Let go without its start ever asked once the stop has begun: its coroutine was cut before it began.
    if (ticket && gate && gate->begun()) {
        gate->turn_away(std::move(ticket->job));
        ticket.reset();
    }
    if (auto s = std::move(semaphore)) s->release(count);
    semaphore.reset();
}

bool PyJobPermit::confirm_start() {
    if (handed_back) return false;
    const auto asked = std::move(ticket);
    if (!asked) return true;
    if (gate && gate->begun()) {
        gate->turn_away(std::move(asked->job));
        return false;
    }
    const auto verdict = take_start(asked->take, asked->job, asked->checked_at);
    if (auto outcome = scheduler::unstarted_outcome(verdict, asked->job))
        refusal = std::make_unique<std::pair<ChannelSender<JobResult>, JobResult>>(std::move(asked->results),
                                                                                   std::move(*outcome));
    return verdict == scheduler::StartVerdict::Start;
}

bool PyJobPermit::try_report_refusal() {
    if (!refusal) return true;
    auto sent = refusal->first.try_send(std::move(refusal->second));
    if (!sent && sent.error().reason == SendError::Full) {
        refusal->second = std::move(sent.error().value);
        return false;
    }
    refusal.reset();
    return true;
}

struct NativeAsyncPool::PyRefs {
    pyb::object task_registry;
    pyb::object retry_filters;
    pyb::object async_executor;
    pyb::object worker_steps;

    // The last owner may be a pool thread ending after the worker let it go.
    ~PyRefs() {
        InterpreterSection section;
        if (!section || !Py_IsInitialized() || _Py_IsFinalizing()) {
            // The interpreter is going or gone; its objects go with it.
            for (auto* o : {&task_registry, &retry_filters, &async_executor, &worker_steps}) (void)o->release();
            return;
        }
        pyb::gil_scoped_acquire gil;
        task_registry = pyb::object();
        retry_filters = pyb::object();
        async_executor = pyb::object();
        worker_steps = pyb::object();
    }
};

NativeAsyncPool::NativeAsyncPool(pyb::object task_registry, pyb::object retry_filters, pyb::object async_executor,
                                 pyb::object worker_steps, std::uint64_t sync_slots, std::uint64_t async_slots)
    : refs_(std::make_shared<PyRefs>()),
      sync_slots_(sync_slots),
      async_slots_(std::max<std::uint64_t>(async_slots, 1)),
      held_(std::make_shared<HeldJobs>(2 * sync_slots_ + 1, room_watch_)),
      sync_permits_(std::make_shared<Semaphore>(sync_slots_)),
      async_permits_(std::make_shared<Semaphore>(async_slots_, [watch = permit_watch_] { watch->released(); })) {
    watch_interpreter_exit();
    refs_->task_registry = std::move(task_registry);
    refs_->retry_filters = std::move(retry_filters);
    refs_->async_executor = std::move(async_executor);
    refs_->worker_steps = std::move(worker_steps);
}

scheduler::PoolTask NativeAsyncPool::start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) {
    room_watch_->set_signal(room_opened_signal());
    passed_over_->set_signal(room_opened_signal());
    permit_watch_->set_nudge(dispatch.nudger());
    auto state = std::make_shared<std::pair<ChannelReceiver<Job>, ChannelSender<JobResult>>>(std::move(dispatch),
                                                                                             std::move(results));
    return [this, state] { run(std::move(state->first), std::move(state->second)); };
}

// The pool's blocking worker threads, and the synchronous jobs waiting for one, in the order they came. A
// thread is started only when a job finds none idle and none on its way to the queue, so there are never
// more than the sync permits allow to run at once, and each one
// serves job after job instead of costing a thread start per job. Each keeps its interpreter thread state
// for its life. The threads share the object's ownership: one still running a job when the worker gives up
// waiting for it keeps what it uses alive until it ends.
//
// What a job costs here is mostly thread switches, so a queued job wakes a thread only when none is already
// on its way to the queue (a "seeker": woken, started, or back from a job and not yet asleep), and the
// seeker that takes it wakes the next one when more are queued; the most recently idle thread is woken
// first, so a burst is served by threads that are warm. A seeker takes its job only once it holds the
// interpreter lock: while one thread runs Python the others could not start theirs anyway, and a job that
// blocks lets the lock go, so the seeker waiting for it takes the next job at that moment. Every thread
// lets the lock go between jobs.
class SyncWorkers : public std::enable_shared_from_this<SyncWorkers> {
public:
    // Runs a job with the interpreter lock held inside an open InterpreterSection.
    using Run = std::function<std::optional<JobResult>(const Job&, const EnterBody&, const LeaveBody&)>;

    // `settled` is called as a job leaves the queue (taken by a thread, given back, turned away).
    SyncWorkers(std::uint64_t max_threads, Run run, scheduler::StartCheck check, std::function<void(const Job&)> hold,
                scheduler::StartTake take, std::function<void()> settled, ChannelSender<JobResult> results,
                std::shared_ptr<Semaphore> permits, std::shared_ptr<AttemptWork> work, std::shared_ptr<StopGate> gate,
                std::shared_ptr<PassedOver> passed_over)
        : max_threads_(max_threads),
          run_(std::move(run)),
          check_(std::move(check)),
          hold_(std::move(hold)),
          take_(std::move(take)),
          settled_(std::move(settled)),
          results_(std::move(results)),
          permits_(std::move(permits)),
          work_(std::move(work)),
          gate_(std::move(gate)),
          passed_over_(std::move(passed_over)) {}
    SyncWorkers(const SyncWorkers&) = delete;
    SyncWorkers& operator=(const SyncWorkers&) = delete;
    ~SyncWorkers() {
        // Every thread was joined or let go by join_until, unless the last owner is a thread itself. The
        // deadline watch's thread holds the watch, not this.
        for (auto& t : threads_) {
            if (!t.joinable()) continue;
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else t.join();
        }
    }

    enum class Submitted { Queued, Refused, GoesBack };
    // Queues a job for the next free thread, which checks it and takes its permit as it starts it. Refused,
    // the job left with the caller, once the stop has begun. Asked under the queue's lock, so a job is either
    // refused here or queued before the stop takes the queue out (turn_away_queued). GoesBack, the job left
    // with the caller to give back (Behind), while sync jobs are passed over for their wait: it is passed
    // over with them, behind them, as it would have waited here behind them. Under the same lock as a
    // thread's finding the queue empty (wait_for_job), so no job is passed over once a slot is free for it.
    Submitted submit(Job& job) {
        Slot* woken = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (gate_->begun()) return Submitted::Refused;
            if (passed_over_->behind(PassedOver::kSync) && passed_over_->note(PassedOver::kSync, job.id))
                return Submitted::GoesBack;
            const auto late = outwaited_at(job);
            jobs_.push_back(Handed{std::move(job), late});
            if (seekers_ == 0) woken = wake_one();
        }
        if (woken) woken->wake.notify_one();
        return Submitted::Queued;
    }

    // Once the stop has begun: the jobs queued for a thread are turned away.
    void turn_away_queued() {
        std::deque<Handed> queued;
        {
            std::lock_guard lock(mutex_);
            queued.swap(jobs_);
        }
        for (auto& handed : queued) {
            gate_->turn_away(std::move(handed.job));
            settled_();
        }
    }

    // Takes out the first queued job whose wait would outlast its time by `now` (Unix ms) and every job
    // queued behind it, in queue order, and returns when the next one left would. They are passed over
    // (PassedOver) under the queue's lock, before a thread can find it empty and forget them.
    // The caller settles them once they are back in the store: room found before that would take the jobs
    // behind them in the store first.
    // The first jobs, as many as threads are free to take one (idle, seeking or still to start), wait for no
    // slot: a thread is on its way to each, and a job that reached an idle slot starts, however the machine
    // delays that thread. Only the jobs behind them wait for a job's end, and may outwait their time.
    std::optional<std::int64_t> take_outwaited(std::int64_t now, std::vector<Job>& out) {
        std::optional<std::int64_t> next;
        std::lock_guard lock(mutex_);
        const std::size_t free = max_threads_ > busy_ ? max_threads_ - busy_ : 0;
        auto it = jobs_.begin() + static_cast<std::ptrdiff_t>(std::min(free, jobs_.size()));
        for (; it != jobs_.end() && !(it->late_at && *it->late_at <= now); ++it)
            if (it->late_at && (!next || *it->late_at < *next)) next = it->late_at;
        for (auto behind = it; behind != jobs_.end(); ++behind) {
            (void)passed_over_->note(PassedOver::kSync, behind->job.id);
            out.push_back(std::move(behind->job));
        }
        jobs_.erase(it, jobs_.end());
        return next;
    }

    std::size_t queued() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

    // No further jobs: idle threads end, busy ones once the queue is empty.
    void close() {
        std::vector<Slot*> woken;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            while (!idle_.empty()) woken.push_back(wake_one());
        }
        for (Slot* slot : woken) slot->wake.notify_one();
        deadlines_->close();
    }

    // Closes, then waits until every thread has ended or the deadline passes. Ended threads are joined;
    // those still running are let go, and the jobs still queued for them are taken out into `unstarted`:
    // none starts once the worker's stop has given up on it. True when none was left running.
    bool join_until(Deadline deadline, std::vector<Job>& unstarted) {
        close();
        std::vector<std::thread> threads;
        bool all_ended;
        std::deque<Handed> queued;
        {
            std::unique_lock lock(mutex_);
            all_ended = wait_until_deadline(ended_, lock, deadline, [&] { return live_ == 0; });
            threads.swap(threads_);
            if (!all_ended) queued.swap(jobs_);
        }
        for (auto& handed : queued) {
            unstarted.push_back(std::move(handed.job));
            settled_();
        }
        for (auto& t : threads) {
            if (all_ended) t.join();
            else t.detach();
        }
        // With every job returned nothing is watched, and the watch's thread is on its way out.
        (void)deadlines_->join_until(all_ended ? deadline : Deadline::min());
        return all_ended;
    }

private:
    // One per thread, owned here so that a waker may signal it after letting the mutex go.
    struct Slot {
        std::condition_variable wake;
        bool woken = false;
    };

    // Under the mutex: makes one more thread a seeker, the most recently idle one, or a new one while
    // fewer than the permits allow are running (none once closed: the threads left empty the queue before
    // they end). Returns the slot to signal once the mutex is let go.
    Slot* wake_one() {
        if (!idle_.empty()) {
            Slot* slot = idle_.back();
            idle_.pop_back();
            slot->woken = true;
            ++seekers_;
            return slot;
        }
        if (!closed_ && threads_.size() < max_threads_) {
            ++seekers_;
            ++live_;
            threads_.emplace_back([self = shared_from_this()] { self->serve(); });
        }
        return nullptr;
    }

    struct Handed {
        Job job;
        std::optional<std::int64_t> late_at;  // when its wait would outlast its time (outwaited_at)
    };

    // Takes the next job, if one is still queued, and wakes the next seeker when more are.
    std::optional<Handed> take() {
        Slot* woken = nullptr;
        std::optional<Handed> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return std::nullopt;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            --seekers_;
            ++busy_;
            if (!jobs_.empty() && seekers_ == 0) woken = wake_one();
        }
        if (woken) woken->wake.notify_one();
        settled_();
        return job;
    }

    // Takes a job with the interpreter lock held and runs it; false when none was left to take. Once the
    // interpreter is exiting a job is taken and not started: it stays claimed, and the store's recovery
    // finds it.
    bool run_next() {
        std::optional<JobResult> outcome;
        {
            InterpreterSection section;
            // Once the interpreter is exiting the job is taken and not started: it stays claimed.
            if (!section) return take().has_value();
            pyb::gil_scoped_acquire gil;
            auto handed = take();
            if (!handed) return false;
            if (gate_->begun()) {
                // Taken just as the stop began: not started.
                gate_->turn_away(std::move(handed->job));
                return true;
            }
            // There are never more threads than permits, so one is free; waited for without the
            // interpreter lock all the same.
            if (!permits_->try_acquire()) {
                pyb::gil_scoped_release released;
                permits_->acquire();
            }
            // Counted while it runs: a stopped worker keeps its registry row until its body returns.
            AttemptWork::Held held(work_, handed->job.id);
            // A job another attempt holds now, or that the reap ended, frees its permit below and reports
            // nothing.
            outcome = run_watched(handed->job);
        }
        // Sent without the interpreter lock: the result loop needs it to empty a full channel.
        if (outcome) (void)results_.send(std::move(*outcome));
        permits_->release();
        return true;
    }

    // Runs the job under the watch of its deadline while its body and its result's pickling run, and only
    // then: an attempt that ended at or past its deadline (the watch interrupted it, or it returned just
    // then) ends as timed out, whatever it returned or raised, its result discarded.
    std::optional<JobResult> run_watched(const Job& job) {
        const auto start = SteadyClock::now();
        std::uint64_t token = 0;
        bool asked = false;
        bool entered = false;
        bool late = false;  // its deadline was enforced, or had passed when the body ended
        const EnterBody enter = [&] {
            asked = true;
            // The stop may have begun while the job was being made ready (its task found, its payload
            // decoded): no body starts after that.
            if (gate_->begun()) {
                gate_->turn_away(job);
                return scheduler::StartVerdict::Superseded;
            }
            const auto verdict = first_start(job);
            if (verdict == scheduler::StartVerdict::Start) {
                entered = true;
                token = deadlines_->watch(job);
            }
            return verdict;
        };
        bool left = false;
        const LeaveBody leave = [&] {
            if (!entered || std::exchange(left, true)) return;
            late = deadlines_->unwatch(token) || attempt_past_deadline(job, now_ms());
        };
        try {
            std::optional<JobResult> outcome = run_(job, enter, leave);
            leave();  // once only: a run whose body was entered has left it already
            if (!asked && outcome) {
                // It ended before its body (a payload that does not decode): that ending takes the start
                // too, so that it and the reap's never both stand.
                const auto verdict = take_start(take_, job, kNotChecked);
                return verdict == scheduler::StartVerdict::Start ? outcome : scheduler::unstarted_outcome(verdict, job);
            }
            if (!late) return outcome;
        } catch (pyb::error_already_set&) {
            leave();
            if (!late) throw;
        }
        auto timed_out = scheduler::failure_of(job, scheduler::timed_out_error(job.timeout_ms), true);
        std::get<JobResult::Failure>(timed_out.kind).wall_time_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count());
        return timed_out;
    }

    // The job's start check, the test's hold after it, then its start, without the interpreter lock (the
    // check may read the store). The check is made here, as a thread is free for the job, so that the time
    // the job waited in the queue counts.
    scheduler::StartVerdict first_start(const Job& job) {
        pyb::gil_scoped_release released;
        if (check_) {
            if (const auto verdict = check_(job); verdict != scheduler::StartVerdict::Start) return verdict;
        }
        const std::int64_t checked_at = now_ms();
        if (hold_) hold_(job);
        if (gate_->begun()) {
            gate_->turn_away(job);
            return scheduler::StartVerdict::Superseded;
        }
        return take_ ? take_(job, checked_at) : scheduler::StartVerdict::Start;
    }

    // A seeker sleeps while the queue is empty; false once it is empty and closed (no longer a seeker). Its
    // slot is free with no job waiting: the sync jobs passed over for their wait could start now, and the
    // worker is told it may take them again (still a seeker meanwhile, so a job queued then is its own).
    bool wait_for_job(Slot* slot) {
        std::unique_lock lock(mutex_);
        while (jobs_.empty()) {
            if (passed_over_->forget(PassedOver::kSync)) {
                lock.unlock();
                passed_over_->fire();
                lock.lock();
                continue;
            }
            --seekers_;
            if (closed_) return false;
            idle_.push_back(slot);
            slot->wake.wait(lock, [&] { return slot->woken; });
            slot->woken = false;  // a seeker again, counted by the waker
        }
        return true;
    }

    void serve() {
        pthread_setname_np(pthread_self(), "kestro-sync");  // at most 15 characters, or the name stays the parent's
        // A start check's store read gives up once the stop has begun: no body starts after that anyway.
        const CallBound bound(&gate_->flag());
        bool has_state = false;
        if (InterpreterSection section; section) {
            // One thread state for the thread's life rather than one per job.
            pyb::gil_scoped_acquire gil;
            gil.inc_ref();
            has_state = true;
        }
        Slot* slot;
        {
            std::lock_guard lock(mutex_);
            slot = slots_.emplace_back(std::make_unique<Slot>()).get();
        }
        // A seeker from here on, counted by whoever started the thread.
        while (wait_for_job(slot)) {
            if (run_next()) {
                std::lock_guard lock(mutex_);
                --busy_;
                ++seekers_;
            }
        }
        if (InterpreterSection section; section && has_state) {
            pyb::gil_scoped_acquire gil;
            gil.dec_ref();
        }  // else the state goes with the interpreter
        std::lock_guard lock(mutex_);
        --live_;
        ended_.notify_all();
    }

    const std::uint64_t max_threads_;
    const Run run_;
    const scheduler::StartCheck check_;
    const std::function<void(const Job&)> hold_;
    const scheduler::StartTake take_;
    const std::function<void()> settled_;
    ChannelSender<JobResult> results_;
    const std::shared_ptr<Semaphore> permits_;
    const std::shared_ptr<AttemptWork> work_;
    const std::shared_ptr<StopGate> gate_;
    const std::shared_ptr<PassedOver> passed_over_;
    const std::shared_ptr<DeadlineWatch> deadlines_ = std::make_shared<DeadlineWatch>();
    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<Handed> jobs_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Slot*> idle_;  // most recently idle last
    std::size_t seekers_ = 0;  // threads that will look at the queue before they sleep
    std::size_t live_ = 0;     // threads started and not yet at their end
    std::size_t busy_ = 0;     // threads that took a job and are not yet seekers again
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

NativeAsyncPool::~NativeAsyncPool() {
    std::shared_ptr<SyncWorkers> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers = std::move(workers_);
    }
    std::vector<Job> unstarted;
    if (workers) (void)workers->join_until(Deadline::min(), unstarted);
}

void NativeAsyncPool::request_stop() {
    gate_->begin();
    permit_watch_->wake();
    std::shared_ptr<SyncWorkers> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers = workers_;
    }
    if (workers) workers->turn_away_queued();
}

std::optional<std::uint64_t> NativeAsyncPool::room(std::uint64_t sent) const {
    if (gate_->begun()) return 0;
    room_watch_->counting();
    // The count of settled jobs is read once: a job that settles meanwhile is counted as still waiting, and
    // the room found is one short rather than one too many.
    const std::uint64_t settled = held_->settled();
    const std::uint64_t waiting = sent > settled ? sent - settled : 0;
    if (waiting >= held_->cap()) return 0;
    room_watch_->found();
    return held_->cap() - waiting;
}

bool NativeAsyncPool::above_low_mark(std::uint64_t sent) const {
    return !gate_->begun() && held_->above_low_mark(sent);
}

std::uint64_t NativeAsyncPool::sync_jobs_held() {
    std::shared_ptr<SyncWorkers> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers = workers_;
    }
    return sync_slots_ - sync_permits_->available() + (workers ? workers->queued() : 0);
}

std::vector<Job> NativeAsyncPool::jobs_never_begun() {
    std::vector<Job> jobs;
    for (pyb::handle permit : refs_->async_executor.attr("take_never_begun")()) {
        if (!pyb::isinstance<PyJobPermit>(permit)) continue;
        // A permit still holding its ticket was never asked to start; taken, so that it is given back once,
        // and marked, so that a loop that gets to it later does not start it.
        auto& held = permit.cast<PyJobPermit&>();
        if (auto ticket = std::move(held.ticket)) {
            held.handed_back = true;
            jobs.push_back(std::move(ticket->job));
        }
    }
    return jobs;
}

std::vector<Job> NativeAsyncPool::take_turned_away() {
    std::vector<Job> jobs = take_unstarted();
    for (auto& job : gate_->take()) jobs.push_back(std::move(job));
    return jobs;
}

bool NativeAsyncPool::join_sync_threads(Deadline deadline, std::vector<Job>& unstarted) {
    std::shared_ptr<SyncWorkers> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers = workers_;
    }
    if (!workers) return true;
    GilRelease released;
    return workers->join_until(deadline, unstarted);
}

// Asked once the job holds its permit, so that the time it waited for it counts. A job that may not
// start gives its permit back; a timed-out attempt is reported as such.
std::optional<std::int64_t> NativeAsyncPool::startable(const Job& job, Semaphore& permits,
                                                       ChannelSender<JobResult>& results) {
    const std::int64_t checked_at = now_ms();
    const auto verdict = check_start(job);
    if (verdict == scheduler::StartVerdict::Start) {
        hold_after_start_check(job);
        return checked_at;
    }
    permits.release();
    if (auto outcome = scheduler::unstarted_outcome(verdict, job)) (void)results.send(std::move(*outcome));
    return std::nullopt;
}

NativeAsyncPool::Handed NativeAsyncPool::start_coroutine(Job& job, ChannelSender<JobResult>& results) {
    const auto checked_at = startable(job, *async_permits_, results);
    if (!checked_at) return Handed::Dropped;
    std::optional<JobResult> failed;
    bool handed = true;
    {
        pyb::gil_scoped_acquire gil;
        pyb::object permit_object;
        try {
            pyb::object payload = bytes_object(job.payload);
            job.payload = {};  // the coroutine has its own copy
            PyJobPermit permit;
            permit.semaphore = async_permits_;
            permit.count = 1;
            permit.gate = gate_;
            // The coroutine takes its start as it enters its body, on a loop that may reach it late.
            if (auto take = start_taker())
                permit.ticket = std::make_unique<StartTicket>(StartTicket{job, *checked_at, std::move(take), results});
            permit_object = pyb::cast(std::move(permit));
            // The executor cancels the coroutine at the deadline (Unix ms) and reports the time-out.
            const auto deadline = attempt_deadline(job);
            pyb::object submitted = refs_->async_executor.attr("submit_job")(
                job.id, job.task_name, payload, job.retry_count, job.max_retries, job.queue, permit_object,
                pyb::arg("deadline_ms") = deadline ? pyb::object(pyb::int_(*deadline)) : pyb::none(),
                pyb::arg("timeout_ms") = job.timeout_ms,
                pyb::arg("namespace") = job.namespace_ ? pyb::object(pyb::str(*job.namespace_)) : pyb::none());
            handed = submitted.ptr() != Py_False;
        } catch (pyb::error_already_set& e) {
            std::string text = pyb::str(e.value()).cast<std::string>();
            LOG_ERROR(kPoolTarget, "[kestro] Failed to submit async task {}[{}]: {}", job.task_name, job.id, text);
            failed = JobResult{JobResult::Failure{.job_id = job.id,
                                                  .task_name = job.task_name,
                                                  .error = fmt::format("async submit error: {}", text),
                                                  .wall_time_ns = 0,
                                                  .retry_count = job.retry_count,
                                                  .max_retries = job.max_retries,
                                                  .should_retry = true,
                                                  .timed_out = false}};
        }
        // Not handed over: the job is this pool's to keep or report, not the permit's to turn away.
        if ((!handed || failed) && permit_object) permit_object.cast<PyJobPermit&>().ticket.reset();
    }
    // The executor's loop has ended (the worker stops on it): the job never reached it.
    if (!handed) return Handed::LoopGone;
    // Sent without the interpreter lock: the result loop needs it to empty a full channel.
    if (failed) (void)results.send(std::move(*failed));
    return Handed::Yes;
}

// A job that goes back for its wait takes the jobs of its kind held behind it along, and all are passed
// over (PassedOver): another worker with room takes them in their order, and this one takes them again,
// in that order, once it could start one; left held, the jobs behind would start before it whenever a slot
// freed, and a job taken again would wait behind every job taken meanwhile.
std::optional<std::int64_t> NativeAsyncPool::give_back_outwaited(std::deque<Job>& coroutines, SyncWorkers& workers,
                                                                 ChannelSender<JobResult>& results) {
    const std::int64_t now = now_ms();
    std::vector<Job> going;
    std::optional<std::int64_t> next = workers.take_outwaited(now, going);
    auto first_late = coroutines.begin();
    for (; first_late != coroutines.end(); ++first_late) {
        const auto late = outwaited_at(*first_late);
        if (late && *late <= now) break;
        if (late && (!next || *late < *next)) next = late;
    }
    for (auto it = first_late; it != coroutines.end(); ++it) {
        (void)passed_over_->note(PassedOver::kAsync, it->id);
        going.push_back(std::move(*it));
    }
    coroutines.erase(first_late, coroutines.end());
    // All of them at once: the checks and hand-backs below may each wait on the store, and the reap then
    // leaves the jobs still to come to them.
    for (const auto& job : going) going_back(job);
    for (auto& job : going) {
        const auto late = outwaited_at(job);
        // A cancel asked while it was held ends it now, unstarted: in the store it would wait for a take, and
        // this worker takes it only once it could start it. Its deadline is not judged: it goes back so as
        // not to reach it, and goes back all the same where this thread came to it late (held up by the
        // store's answers to the checks and hand-backs before it).
        const std::int64_t timeout_ms = std::exchange(job.timeout_ms, 0);
        const auto verdict = check_start(job);
        job.timeout_ms = timeout_ms;
        if (verdict != scheduler::StartVerdict::Start) {
            if (auto outcome = scheduler::unstarted_outcome(verdict, job)) (void)results.send(std::move(*outcome));
            continue;
        }
        (void)hand_back(job, late && *late <= now ? scheduler::HandBackWhy::Outwaited : scheduler::HandBackWhy::Behind);
    }
    if (!going.empty()) {
        // The worker may take more now, whatever the pool's mark: none of them waits here any longer.
        held_->given_back(going.size());
        room_opened();
    }
    return next;
}

// The pool's thread takes every job out of the dispatch channel as it comes (the worker sends no more than
// the pool may hold: see room()) and keeps it in the queue of its kind: synchronous jobs in the threads'
// queue, coroutine jobs here until an async permit is free. Each kind's jobs start in the order they came,
// and neither waits behind the other's.
void NativeAsyncPool::run(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) {
    auto workers = std::make_shared<SyncWorkers>(
        sync_slots_,
        [refs = refs_](const Job& job, const EnterBody& enter, const LeaveBody& leave) {
            return run_task(refs->task_registry, refs->retry_filters, refs->worker_steps, job, enter, leave);
        },
        installed_start_check(), start_hold(), start_taker(), [held = held_] { held->settle(); }, results, sync_permits_,
        sync_work_, gate_, passed_over_);
    {
        std::lock_guard lock(workers_mutex_);
        workers_ = workers;
    }
    // Its start checks' store reads give up once the stop has begun, as the jobs then go back unstarted.
    const CallBound bound(&gate_->flag());
    auto stopping = [&] { return gate_->begun(); };
    std::unordered_map<std::string, bool> kinds;  // task name -> coroutine function
    std::deque<Job> coroutines;                    // coroutine jobs waiting for an async permit
    // Ends the pool at a stop, or when the executor's loop has gone: what it holds and the channel's jobs
    // are kept as unstarted, for the worker to hand back.
    auto keep_all = [&](std::optional<Job> job) {
        for (auto& waiting : coroutines) keep_unstarted_job(std::move(waiting));
        coroutines.clear();
        permit_watch_->coroutines_waiting(false);
        keep_unstarted(dispatch, std::move(job));
    };
    // A job sent while jobs of its kind are passed over for their wait goes back behind them (PassedOver).
    auto go_back_behind = [&](const Job& job) {
        (void)hand_back(job, scheduler::HandBackWhy::Behind);
        held_->given_back(1);
        room_opened();
    };
    // A free permit with no coroutine job waiting: the coroutine jobs passed over could start now.
    auto permit_free = [&] {
        if (coroutines.empty() && passed_over_->any(PassedOver::kAsync) && async_permits_->available() > 0 &&
            passed_over_->forget(PassedOver::kAsync))
            passed_over_->fire();
    };

    for (;;) {
        if (stopping()) {
            keep_all(std::nullopt);
            break;
        }
        bool loop_gone = false;
        while (!coroutines.empty() && async_permits_->try_acquire()) {
            Job job = std::move(coroutines.front());
            coroutines.pop_front();
            held_->settle();
            if (start_coroutine(job, results) == Handed::LoopGone) {
                keep_all(std::move(job));
                loop_gone = true;
                break;
            }
        }
        if (loop_gone) break;
        const auto next_late = hands_back() ? give_back_outwaited(coroutines, *workers, results) : std::nullopt;
        permit_free();
        // Set before the channel is waited on: a permit released from then on wakes the wait, for the jobs
        // waiting here and for those passed over.
        permit_watch_->coroutines_waiting(!coroutines.empty() || passed_over_->any(PassedOver::kAsync));
        if (!coroutines.empty() && async_permits_->available() > 0) continue;
        auto next = dispatch.receive_until(next_late ? deadline_after(std::chrono::milliseconds(
                                                           std::max<std::int64_t>(*next_late - now_ms(), 0)))
                                                     : kNoDeadline);
        if (!next) {
            if (next.error() == RecvError::Empty) continue;  // a permit came back, or a wait to look at
            // The poll loop has ended: the worker is stopping, and the jobs still waiting never start.
            keep_all(std::nullopt);
            break;
        }
        held_->received();
        Job job = std::move(*next);
        // A job taken after the stop is handed back by the worker.
        if (stopping()) {
            held_->settle();
            keep_all(std::move(job));
            break;
        }
        // A task's kind is fixed when it is registered: learnt once, not under the interpreter lock per job.
        bool is_async;
        if (auto known = kinds.find(job.task_name); known != kinds.end()) {
            is_async = known->second;
        } else {
            pyb::gil_scoped_acquire gil;
            const auto kind = task_kind(refs_->task_registry, job.task_name);
            is_async = kind.value_or(false);
            // A name not registered yet is asked again next time: it may be registered meanwhile.
            if (kind) kinds.emplace(job.task_name, *kind);
        }
        if (!is_async) {
            const auto submitted = workers->submit(job);
            if (submitted == SyncWorkers::Submitted::Refused) {
                // The stop began: it starts no more.
                held_->settle();
                keep_all(std::move(job));
                break;
            }
            if (submitted == SyncWorkers::Submitted::GoesBack) go_back_behind(job);
            continue;
        }
        permit_free();
        if (passed_over_->behind(PassedOver::kAsync) && passed_over_->note(PassedOver::kAsync, job.id)) {
            go_back_behind(job);
            continue;
        }
        if (!coroutines.empty() || !async_permits_->try_acquire()) {
            coroutines.push_back(std::move(job));
            continue;
        }
        held_->settle();
        if (start_coroutine(job, results) == Handed::LoopGone) {
            keep_all(std::move(job));
            break;
        }
    }
    permit_watch_->coroutines_waiting(false);
    // Jobs already running go on and report; the worker waits for them, within its stop bound.
    workers->close();
}

}  // namespace kestro::py
