#pragma once
// The worker's in-process pool: asynchronous tasks go to the package's AsyncTaskExecutor under an
// async permit, the others run on threads of their own under a sync permit.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/deadline.hpp"

#include "core/scheduler/executor_pool.hpp"
#include "python/class_setup.hpp"
#include "python/lingering_work.hpp"
#include "python/native_async/semaphore.hpp"

namespace kestro::py {

namespace pyb = pybind11;

// The worker's stop as the pool's start gates see it. Once it has begun no body starts: a job on its way to
// one (queued for a sync slot, handed to the loop, met at its start gate) is turned away here, never
// started and never reported, and the worker hands it back to the store under its claim.
class StopGate {
public:
    bool begun() const { return begun_.load(std::memory_order_acquire); }
    const std::atomic<bool>& flag() const { return begun_; }
    void begin() { begun_.store(true, std::memory_order_release); }
    void turn_away(Job job) {
        std::lock_guard lock(mutex_);
        turned_away_.push_back(std::move(job));
    }
    std::vector<Job> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(turned_away_, {});
    }

private:
    std::atomic<bool> begun_{false};
    std::mutex mutex_;
    std::vector<Job> turned_away_;
};

// What a coroutine needs to take its job's start once it runs on the loop.
struct StartTicket {
    Job job;  // without its payload
    std::int64_t checked_at = 0;  // Unix ms of the pool's check
    scheduler::StartTake take;
    ChannelSender<JobResult> results;
};

// One async permit, owned by the coroutine that runs the job: returned on release() or, failing
// that, when the object is destroyed, so no ending of the coroutine can leak it.
struct PyJobPermit {
    std::shared_ptr<Semaphore> semaphore;  // null once released
    std::uint64_t count = 0;
    std::unique_ptr<StartTicket> ticket;  // none without a start check, or once asked
    // The worker's stop: a job whose start was never asked when its permit is let go (its coroutine
    // never began), or that meets its gate once the stop has begun, is turned away there.
    std::shared_ptr<StopGate> gate;
    // What a refused start still has to report (a time-out before the start), and where to.
    std::unique_ptr<std::pair<ChannelSender<JobResult>, JobResult>> refusal;
    // Its ticket was taken to hand the job back unstarted: its coroutine, should the loop still get to it,
    // never begins.
    bool handed_back = false;
    BorrowFlag borrow;

    PyJobPermit() = default;
    PyJobPermit(PyJobPermit&& other) noexcept
        : semaphore(std::move(other.semaphore)),
          count(other.count),
          ticket(std::move(other.ticket)),
          gate(std::move(other.gate)),
          refusal(std::move(other.refusal)),
          handed_back(other.handed_back) {}
    PyJobPermit(const PyJobPermit&) = delete;
    ~PyJobPermit() { release(); }
    void release();
    // Called with the interpreter lock held, as the last step before the coroutine's body: true when the
    // job may start, and it is then marked started. A refusal that has an outcome keeps it for
    // try_report_refusal: the loop's thread never waits for room in the result channel. Once the worker's
    // stop has begun every job is refused, and turned away.
    bool confirm_start();
    // Offers the kept outcome of a refused start without blocking: false while the channel is full, true
    // once it is sent, when there is none, or when the channel is closed.
    bool try_report_refusal();
};

class SyncWorkers;

// Tells the worker that the pool may take more once jobs it held have started, but only after the worker
// found it had no room (room() was 0) or held above its low mark, and only once what the pool holds is
// down to a third of what it may hold: the worker then refills it with one take of two thirds or more
// rather than one take per job that started, while the third left keeps the slots busy through the take.
// (A quarter, as the dispatch channel's own mark, is used up by a drain of short jobs before the take
// lands, and the slots idle; at half, the takes are smaller and more, each one a store write.)
// A callback installed once the pool starts and fired from any thread, the pool's owner included.
class Signal {
public:
    void set(std::function<void()> fire) {
        std::lock_guard lock(mutex_);
        fire_ = std::move(fire);
    }
    // Called outside the lock: the callback may take locks of its own.
    void fire() const {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            fire = fire_;
        }
        if (fire) fire();
    }

private:
    mutable std::mutex mutex_;
    std::function<void()> fire_;
};

class RoomWatch {
public:
    // Before the room is counted: a release from then on may signal.
    void counting() { starved_.store(true, std::memory_order_seq_cst); }
    // After it was counted and found free: no signal is owed.
    void found() { starved_.store(false, std::memory_order_seq_cst); }
    void released() {
        if (starved_.exchange(false, std::memory_order_seq_cst)) signal_.fire();
    }
    void set_signal(std::function<void()> signal) { signal_.set(std::move(signal)); }

private:
    std::atomic<bool> starved_{false};
    Signal signal_;
};

// Wakes the pool's thread, waiting on the dispatch channel, when an async permit comes back while coroutine
// jobs wait for one. Shared with the permits, which may outlive the pool.
class PermitWatch {
public:
    void coroutines_waiting(bool any) { coroutines_waiting_.store(any, std::memory_order_seq_cst); }
    void released() {
        if (coroutines_waiting_.load(std::memory_order_seq_cst)) wake();
    }
    // Wakes the pool's thread whatever it waits for (the stop began).
    void wake() { nudge_.fire(); }
    void set_nudge(std::function<void()> nudge) { nudge_.set(std::move(nudge)); }

private:
    std::atomic<bool> coroutines_waiting_{false};
    Signal nudge_;
};

// The jobs the pool gave back for their wait, by kind (see ExecutorPool::passed_over): the worker's takes
// leave them in the store, so that a worker with room takes them rather than this one, which would only
// hold them again. While a kind has some, a job of that kind the pool is sent goes back behind them too,
// so that they keep their place among their kind when this worker can take them again; that is once a slot
// or permit of their kind is free with no job of it waiting here (forget()), and then the worker is told.
// A kind holds at most kMostPassedOverPerKind: past it, its jobs go back and are held as before.
// Shared with the sync threads; its own lock is taken inside theirs, never the other way.
class PassedOver {
public:
    enum Kind : std::size_t { kSync = 0, kAsync = 1 };
    // Remembers a job of `kind` going back for its wait; false, nothing remembered, once the kind is full.
    bool note(Kind kind, const std::string& job_id);
    // Whether a job of `kind` sent now goes back behind the kind's jobs: it has some, and room for more.
    bool behind(Kind kind) const;
    bool any(Kind kind) const { return any_[kind].load(std::memory_order_acquire); }
    // A slot or permit of `kind` is free with none of its jobs waiting: forgets its jobs; true when there
    // were any, and the worker is to be told (fire(), outside any lock of the caller's).
    bool forget(Kind kind);
    void fire() const { signal_.fire(); }
    void set_signal(std::function<void()> signal) { signal_.set(std::move(signal)); }
    // Both kinds' jobs, for a take to leave in the store.
    std::vector<std::string> ids() const;

private:
    mutable std::mutex mutex_;
    std::array<std::vector<std::string>, 2> ids_;
    std::array<std::atomic<bool>, 2> any_{};
    Signal signal_;
};

// The jobs the pool took out of the dispatch channel and that still wait for a slot or permit: shared with
// the sync threads, which may outlive the pool.
class HeldJobs {
public:
    HeldJobs(std::uint64_t cap, std::shared_ptr<RoomWatch> room) : cap_(cap), room_(std::move(room)) {}
    // What the pool may hold waiting: the dispatch channel's 2 x workers and the one the pool waits with.
    std::uint64_t cap() const { return cap_; }
    void received() { received_.fetch_add(1, std::memory_order_acq_rel); }
    std::uint64_t settled() const { return settled_.load(std::memory_order_acquire); }
    // A third of what the pool may hold, and at least one job.
    std::uint64_t low_mark() const { return std::max<std::uint64_t>(cap_ / 3, 1); }
    // A job taken out no longer waits: it started, or is no longer the pool's. Once what the pool holds is
    // down to its low mark, the worker is told it may take more.
    void settle();
    // Jobs taken out went back to the store unstarted: they no longer wait, but started nothing either.
    void given_back(std::uint64_t count) { settled_.fetch_add(count, std::memory_order_acq_rel); }
    // Whether more than a third of what the pool may hold still waits (`sent` as for room()) while the
    // jobs it holds are starting: the worker is then told when to take more (RoomWatch). Held jobs that
    // have started none for a while wait for a slot of their kind, and the jobs behind them in the store
    // may be of the other kind, free to start now: those are taken as room allows.
    bool above_low_mark(std::uint64_t sent) const;

private:
    const std::uint64_t cap_;
    const std::shared_ptr<RoomWatch> room_;
    std::atomic<std::uint64_t> settled_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::int64_t> settled_at_{0};  // steady ms of the last settle
};

class NativeAsyncPool : public scheduler::ExecutorPool {
public:
    // The Python objects are owned references, released with the interpreter lock (or leaked once the
    // interpreter is finalizing).
    NativeAsyncPool(pyb::object task_registry, pyb::object retry_filters, pyb::object async_executor,
                    pyb::object worker_steps, std::uint64_t sync_slots, std::uint64_t async_slots);
    ~NativeAsyncPool() override;

    scheduler::PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override;
    // Starts no further job, from now on: the jobs waiting for a permit or a sync slot, those still queued
    // and those not yet at their start gate are kept as unstarted (take_turned_away), and the pool task
    // ends. Jobs already running go on.
    void request_stop() override;
    void cancel(const std::string&) override {}
    void set_shared(std::shared_ptr<scheduler::LeaseTable>) override {}
    // How many more jobs the pool may hold waiting for a slot or permit of their kind: the dispatch
    // channel's 2 x workers and the one the pool waits with, less those sent and not yet started.
    std::optional<std::uint64_t> room(std::uint64_t sent) const override;
    bool above_low_mark(std::uint64_t sent) const override;
    std::vector<std::string> passed_over() const override { return passed_over_->ids(); }

    // Waits, without the interpreter lock, until every synchronous job has returned and its thread has
    // ended, at most until `deadline`. True when none is left; threads still running then are left to
    // finish on their own (their outcomes go wherever the result channel still leads), and the jobs
    // queued for them and not started are added to `unstarted`, for the worker to hand back.
    bool join_sync_threads(Deadline deadline, std::vector<Job>& unstarted);
    // The synchronous jobs running now, bodies left running by the stop included.
    const std::shared_ptr<AttemptWork>& sync_work() const { return sync_work_; }
    // The synchronous jobs queued for a thread or running, their outcome not yet sent.
    std::uint64_t sync_jobs_held();
    // The jobs the pool has not started and will not start since the stop began, for the worker to hand
    // back: asked again during the stop, as they come (a coroutine meets its gate when the loop gets to it).
    std::vector<Job> take_turned_away();
    // With the interpreter lock, once the executor's loop has ended or the stop has let it go (a coroutine
    // blocks it): the coroutine jobs handed to it that never began (their start never asked), to be given
    // back unstarted. None of them begins after that.
    std::vector<Job> jobs_never_begun();

private:
    struct PyRefs;
    void run(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results);
    // The instant (Unix ms) of the check when the job may start.
    std::optional<std::int64_t> startable(const Job& job, Semaphore& permits, ChannelSender<JobResult>& results);
    enum class Handed { Yes, Dropped, LoopGone };
    // Hands a coroutine job holding its permit to the executor's loop.
    Handed start_coroutine(Job& job, ChannelSender<JobResult>& results);
    // Gives back the waiting jobs whose wait would outlast their time, each with the jobs of its kind held
    // behind it (those whose cancel was asked meanwhile end here, reported on `results`); returns when the
    // next one would.
    std::optional<std::int64_t> give_back_outwaited(std::deque<Job>& coroutines, SyncWorkers& workers,
                                                    ChannelSender<JobResult>& results);

    std::shared_ptr<PyRefs> refs_;
    const std::uint64_t sync_slots_;
    const std::uint64_t async_slots_;
    const std::shared_ptr<RoomWatch> room_watch_ = std::make_shared<RoomWatch>();
    const std::shared_ptr<PermitWatch> permit_watch_ = std::make_shared<PermitWatch>();
    const std::shared_ptr<PassedOver> passed_over_ = std::make_shared<PassedOver>();
    const std::shared_ptr<HeldJobs> held_;
    const std::shared_ptr<Semaphore> sync_permits_;
    const std::shared_ptr<Semaphore> async_permits_;
    const std::shared_ptr<AttemptWork> sync_work_ = std::make_shared<AttemptWork>();
    const std::shared_ptr<StopGate> gate_ = std::make_shared<StopGate>();
    std::mutex workers_mutex_;
    std::shared_ptr<SyncWorkers> workers_;
};

// The last step before a task is called (see scheduler::StartTake), with the interpreter lock held.
using EnterBody = std::function<scheduler::StartVerdict()>;
// The first step once the task's call, and the pickling of what it returned, have returned or raised,
// before any other Python code runs on the thread: the end of its deadline's watch. Native code only; it
// never raises.
using LeaveBody = std::function<void()>;

// Runs one synchronous job to its outcome, called with the interpreter lock held inside an open
// InterpreterSection. `enter` is asked just before the task is called: a job it does not let start ends
// as timed out before it started (TimedOut) or with no outcome at all (Superseded). `leave` is called
// once the body and its result's pickling have ended, when `enter` let it start.
std::optional<JobResult> run_task(const pyb::object& task_registry, const pyb::object& retry_filters,
                                  const pyb::object& worker_steps, const Job& job, const EnterBody& enter,
                                  const LeaveBody& leave);

}  // namespace kestro::py
