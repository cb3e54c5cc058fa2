#pragma once
// The last look at a job before a pool starts it. A job can wait in the worker for long after it was
// taken from the store (in the dispatch channel, for a permit, for an idle child), and all the longer
// when the whole process was stopped (a paused VM, SIGSTOP): meanwhile the other workers may have found
// this one dead and taken the job over, or the timeout sweep may have retried it. Starting it then
// would run the task a second time beside the attempt that now holds it.
#include <cstdint>
#include <memory>

#include "core/model/job.hpp"
#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/scheduler_state.hpp"
#include "core/util/clock.hpp"

namespace kestro::scheduler {

// From this age of its claim a job may have been taken over: the others find a worker dead 30 s after its
// last heartbeat, which can be up to a heartbeat period (and a slow turn) older than the claim.
inline constexpr std::int64_t kTakeOverAgeMs =
    kLiveWorkerWindowMs - 2 * std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatPeriod).count();

// Start, unless the job was claimed at least kTakeOverAgeMs ago, its attempt's deadline (claim time
// plus timeout) has passed, this worker's last good heartbeat is that old (it first stamps a new one),
// or a lapse of the heartbeat ended since the claim (see held_up_since); then the claim is read in the store, and a job whose claim is no longer this dispatch's is
// Superseded, its in-flight slot freed. A claim that cannot be read counts as current: the fence still
// keeps the attempt's outcome out. A TimedOut verdict marks the dispatch ended before it started; one
// the worker's reap ended first is Superseded instead (its ending is already reported).
// A job in time as the check began whose check's store calls (the stamp, the reads) carried it past its
// deadline (the store slow, or away and its connections refused meanwhile) is not charged for that time: it
// goes back to the store uncounted, at its own time, its slot freed, and is Superseded here; one a prefork
// child took in already is judged as before.
// A job whose cancel was asked while it waited in the worker (the flag read with its take, or read again
// once it has waited as long as a check holds) is Cancelled instead, its dispatch ended unstarted and its
// start never raised.
StartVerdict check_start(SchedulerState& state, const Job& job, std::int64_t now);

// The check as a pool calls it; it holds the state only weakly.
StartCheck start_check(const std::shared_ptr<SchedulerState>& state);

// The last step before a job's body (see StartTake): the check again when the one made at `checked_at`
// no longer holds or the deadline has passed, then the job marked started unless the reap has ended it.
StartVerdict take_start(SchedulerState& state, const Job& job, std::int64_t checked_at);
StartTake start_take(const std::shared_ptr<SchedulerState>& state);

// The outcome of an attempt that timed out before it started.
JobResult timed_out_before_start(const Job& job);
// The outcome of an attempt cancelled before it started.
JobResult cancelled_before_start(const Job& job);
// What a job that may not start reports: its time-out for TimedOut, its cancel for Cancelled, nothing for
// Superseded.
std::optional<JobResult> unstarted_outcome(StartVerdict verdict, const Job& job);

}  // namespace kestro::scheduler
