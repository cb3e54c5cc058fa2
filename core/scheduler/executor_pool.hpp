#pragma once
// The interface every executor pool offers to the scheduler, to run_worker and to the attached
// executor. The scheduler hands the pool the receiving end of the dispatch channel and a sender on the
// results channel; the pool runs the jobs it receives and reports one JobResult per job.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/job.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/lease_table.hpp"
#include "core/scheduler/start_hold.hpp"
#include "core/util/clock.hpp"
#include "core/util/channel.hpp"

namespace kestro::scheduler {

// The pool's work: run to completion by its caller (the scheduler on a thread of its own, the attached
// executor on its runtime thread). It ends when the pool has stopped, normally after the dispatch
// channel has closed and the jobs already sent have been handled.
using PoolTask = std::function<void()>;

// What a pool does with a job it is about to start.
enum class StartVerdict {
    Start,
    TimedOut,    // its attempt ran out of time while it waited, and is still this worker's: fail it as timed out
    Superseded,  // another dispatch holds the job now: drop it, reporting nothing (the check freed its slot)
    Cancelled,   // a cancel was asked while the worker held it unstarted: report it cancelled, never started
};

// How long a passed check holds. A pool that hands a job on after its check (to a thread, to its event
// loop, to a child process) has whoever starts it check again when the check is this old: the process
// may have been stopped in between, and a check older than the time left to the take-over age says
// nothing. A check that passed had the claim and the heartbeat younger than the take-over age, and the
// others take a job over only when the heartbeat is kLiveWorkerWindowMs old, so a start within this
// bound of it is safe with seconds to spare; a hand-over takes far less, so a start rarely asks again
// (and asking again about a young claim costs no store call).
inline constexpr std::int64_t kStartCheckHoldsMs = 1000;

// Whether a check made at `checked_at` (Unix ms) no longer holds at `now`; a clock stepped back as far
// counts too.
constexpr bool start_check_stale(std::int64_t checked_at, std::int64_t now) {
    const std::int64_t age = saturating_sub(now, checked_at);
    return age >= kStartCheckHoldsMs || age <= -kStartCheckHoldsMs;
}

// Asked by the pool just before it starts each job.
using StartCheck = std::function<StartVerdict(const Job&)>;

// The last step before a job's body is entered, taken by whoever enters it (a pool thread, a coroutine,
// the pool handing the job to a child) with the instant (Unix ms) of the job's last passed check. The
// check is made again when that one no longer holds or the attempt's deadline has passed; then the
// start is taken. Start: the job is marked started, and from then on only the pool ends it. TimedOut:
// its attempt ran out of time before it started, and the caller reports it so. Superseded: drop the
// job and report nothing (another attempt holds it, or the worker's reap has already ended it).
using StartTake = std::function<StartVerdict(const Job&, std::int64_t checked_at)>;

// Why a pool gives a job back that it took and never handed to a body.
enum class HandBackWhy {
    Undelivered,  // its prefork child never took in its frame (not written, not read, or the child died)
    Stopping,     // a stop began while it waited for a body: no body starts after that
    Outwaited,    // it waited for a slot or permit of its kind until its wait would outlast its time
    Behind,       // it waited behind a job of its kind that went back for its wait, and goes back with it
};

// Gives such a job back to the store under its claim: cleared and rescheduled (at once at a stop, at its
// own time when it outwaited or went back with one that did, shortly otherwise), no attempt counted, no
// event.
using HandBack = std::function<void(const Job&, HandBackWhy)>;

// The most jobs of one kind a pool leaves in the store for their wait (see ExecutorPool::passed_over):
// with both kinds, a take steps over at most as many as one window of its candidates holds.
inline constexpr std::size_t kMostPassedOverPerKind = 200;

// Told by a pool whose job counts only once its runner took it in (a prefork child read its frame whole),
// before anything that attempt ends in is reported: the worker raises the job's start event then.
using TakenIn = std::function<void(const std::string& job_id, std::int32_t attempt)>;

class ExecutorPool {
public:
    virtual ~ExecutorPool() = default;

    virtual PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) = 0;
    // Asks the pool to stop; returns at once.
    virtual void request_stop() = 0;
    // Ends a stop at once (a second Ctrl-C): the pool waits for nothing more, and the jobs still running
    // in it report nothing and stay claimed for the store's recovery. Returns at once; implies
    // request_stop().
    virtual void stop_now() { request_stop(); }
    // Asks the pool to cancel a running job; returns at once and never blocks.
    virtual void cancel(const std::string& job_id) = 0;
    // Kept for interface compatibility with pools that expect it; no pool gives it an effect.
    virtual void reserved() {}
    // Installs the lease map, replacing and releasing any earlier one.
    virtual void set_shared(std::shared_ptr<LeaseTable> leases) = 0;
    // How many more jobs the pool can start at once, `sent` being the number of jobs ever sent to it
    // through the dispatch channel (those it has not taken out yet included): the worker takes from the
    // store no more than this, so no job waits in the pool for a start that may never come (a prefork
    // pool: its children that said hello and are free, less the jobs on their way to them; the async pool:
    // what it may hold waiting, less the jobs on their way). None when
    // only the channel bounds it. Asked on every poll tick, from any thread: it never blocks.
    virtual std::optional<std::uint64_t> room(std::uint64_t sent) const {
        (void)sent;
        return std::nullopt;
    }
    // Whether more jobs still wait in the pool to start than its low mark (`sent` as for room()): like a
    // channel above its low mark, the pool has work queued and its room signal is still to come, so a tick
    // now would take only the few jobs started since the last one. False for a pool that holds nothing of
    // its own beyond the channel. Asked from any thread: it never blocks.
    virtual bool above_low_mark(std::uint64_t sent) const {
        (void)sent;
        return false;
    }
    // The jobs the pool gave back for their wait (Outwaited, and Behind) that it could not start yet: the
    // worker's takes leave them in the store, where a worker with room takes them, until the pool could
    // start a job of their kind (a slot or permit of it is free), when it forgets them. None for a pool
    // that gives nothing back for its wait. Asked on every poll tick, from any thread: it never blocks.
    virtual std::vector<std::string> passed_over() const { return {}; }
    // Whether the job's start event waits until the pool says its runner took it in (TakenIn) rather than
    // being raised as its start is taken: a prefork child may die before it reads the frame, and the job
    // then goes back uncounted, with no event.
    virtual bool counts_when_taken_in() const { return false; }

    // Installed by the worker before the pool task starts; without one every job starts.
    void set_start_check(StartCheck check) { start_check_ = std::move(check); }
    // Installed with the check by a worker whose reap ends the late jobs it holds and has not started.
    void set_start_take(StartTake take) { start_take_ = std::move(take); }
    // Installed by the scheduler before the pool task starts; without one the pool keeps such a job itself.
    void set_hand_back(HandBack hand_back) { hand_back_ = std::move(hand_back); }
    // Installed by the scheduler before the pool task starts, each optional.
    void set_taken_in(TakenIn taken_in) { taken_in_ = std::move(taken_in); }
    // Called when the pool has room again for jobs it had none for (see room()): the worker takes more.
    void set_room_opened(std::function<void()> room_opened) { room_opened_ = std::move(room_opened); }
    // Called by a pool as it takes a job out to give it back for its wait, before the check and the hand-back
    // that may wait on the store: the worker's reap leaves such a job to them, whatever its deadline.
    void set_going_back(std::function<void(const Job&)> going_back) { going_back_ = std::move(going_back); }

    // The jobs the pool was sent but never started, once its task has ended: its owner gives them back
    // to the store rather than leave them Running until a timeout or a recovery finds them.
    std::vector<Job> take_unstarted() {
        std::lock_guard lock(unstarted_mutex_);
        return std::exchange(unstarted_, {});
    }

protected:
    StartVerdict check_start(const Job& job) const { return start_check_ ? start_check_(job) : StartVerdict::Start; }
    // The check itself, for whoever starts a job the pool handed on after it passed; empty without one.
    const StartCheck& installed_start_check() const { return start_check_; }
    // The last step before a body (see StartTake), for whoever enters it; empty when every job starts.
    // Without a take installed it is the check again once the earlier one no longer holds.
    StartTake start_taker() const {
        if (start_take_) return start_take_;
        if (!start_check_) return {};
        return [check = start_check_](const Job& job, std::int64_t checked_at) {
            return start_check_stale(checked_at, now_ms()) ? check(job) : StartVerdict::Start;
        };
    }
    // Hands the job back through the installed hand-back; false, nothing done, without one.
    bool hand_back(const Job& job, HandBackWhy why = HandBackWhy::Undelivered) const {
        if (!hand_back_) return false;
        hand_back_(job, why);
        return true;
    }
    // Whether a hand-back is installed: without one, a job the pool took back is its own to run again.
    bool hands_back() const { return static_cast<bool>(hand_back_); }
    void taken_in(const std::string& job_id, std::int32_t attempt) const {
        if (taken_in_) taken_in_(job_id, attempt);
    }
    void room_opened() const {
        if (room_opened_) room_opened_();
    }
    // The installed room signal itself, for whatever gives room back after the pool has gone.
    std::function<void()> room_opened_signal() const { return room_opened_; }
    void going_back(const Job& job) const {
        if (going_back_) going_back_(job);
    }
    // Called once a job's check has passed, before it is handed on: a test can hold the worker there.
    void hold_after_start_check(const Job& job) { start_hold_->hold(job.id); }
    // The same, for a runner that may outlive the pool.
    std::function<void(const Job&)> start_hold() const {
        return [hold = start_hold_](const Job& job) { hold->hold(job.id); };
    }

    // A pool that stops early refuses further jobs and keeps `job` (one it took and will not run) and
    // everything still queued in the dispatch channel as unstarted. A later dispatch then finds the
    // channel closed and reschedules its job itself.
    void keep_unstarted(ChannelReceiver<Job>& dispatch, std::optional<Job> job = std::nullopt) {
        dispatch.close();
        std::lock_guard lock(unstarted_mutex_);
        if (job) unstarted_.push_back(std::move(*job));
        while (auto queued = dispatch.try_receive()) unstarted_.push_back(std::move(*queued));
    }
    // Keeps one job it took and will not run as unstarted, taking further jobs as before.
    void keep_unstarted_job(Job job) {
        std::lock_guard lock(unstarted_mutex_);
        unstarted_.push_back(std::move(job));
    }

private:
    StartCheck start_check_;
    StartTake start_take_;
    HandBack hand_back_;
    TakenIn taken_in_;
    std::function<void()> room_opened_;
    std::function<void(const Job&)> going_back_;
    std::shared_ptr<StartHold> start_hold_ = std::make_shared<StartHold>();
    std::mutex unstarted_mutex_;
    std::vector<Job> unstarted_;
};

}  // namespace kestro::scheduler
