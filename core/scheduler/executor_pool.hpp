#pragma once
// The interface every executor pool offers to the scheduler, to run_worker and to the attached
// executor. The scheduler hands the pool the receiving end of the dispatch channel and a sender on the
// results channel; the pool runs the jobs it receives and reports one JobResult per job.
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
};

// Asked by the pool just before it starts each job.
using StartCheck = std::function<StartVerdict(const Job&)>;

class ExecutorPool {
public:
    virtual ~ExecutorPool() = default;

    virtual PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) = 0;
    // Asks the pool to stop; returns at once.
    virtual void request_stop() = 0;
    // Asks the pool to cancel a running job; returns at once and never blocks.
    virtual void cancel(const std::string& job_id) = 0;
    // Kept for interface compatibility with pools that expect it; no pool gives it an effect.
    virtual void reserved() {}
    // Installs the lease map, replacing and releasing any earlier one.
    virtual void set_shared(std::shared_ptr<LeaseTable> leases) = 0;

    // Installed by the worker before the pool task starts; without one every job starts.
    void set_start_check(StartCheck check) { start_check_ = std::move(check); }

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
    // Called once a job's check has passed, before it is handed on: a test can hold the worker there.
    void hold_after_start_check(const Job& job) { start_hold_.hold(job.id); }

    // A pool that stops early refuses further jobs and keeps `job` (one it took and will not run) and
    // everything still queued in the dispatch channel as unstarted. A later dispatch then finds the
    // channel closed and reschedules its job itself.
    void keep_unstarted(ChannelReceiver<Job>& dispatch, std::optional<Job> job = std::nullopt) {
        dispatch.close();
        std::lock_guard lock(unstarted_mutex_);
        if (job) unstarted_.push_back(std::move(*job));
        while (auto queued = dispatch.try_receive()) unstarted_.push_back(std::move(*queued));
    }

private:
    StartCheck start_check_;
    StartHold start_hold_;
    std::mutex unstarted_mutex_;
    std::vector<Job> unstarted_;
};

}  // namespace kestro::scheduler
