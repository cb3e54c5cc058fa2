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

// How long a passed check holds. A pool that hands a job on after its check (to a thread, to its event
// loop, to a child process) has whoever starts it check again when the check is this old: the process
// may have been stopped in between, and a check older than the time left to the take-over age says
// nothing. A check that passed had the claim and the heartbeat younger than kTakeOverAgeMs, and the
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

// Start, unless the job was claimed at least kTakeOverAgeMs ago, its attempt's deadline (claim time
// plus timeout) has passed, or this worker's last good heartbeat is that old (it first stamps a new
// one); then the claim is read in the store, and a job whose claim is no longer this dispatch's is
// Superseded, its in-flight slot freed. A claim that cannot be read counts as current: the fence still
// keeps the attempt's outcome out.
StartVerdict check_start(SchedulerState& state, const Job& job, std::int64_t now);

// The check as a pool calls it; it holds the state only weakly.
StartCheck start_check(const std::shared_ptr<SchedulerState>& state);

// The outcome of an attempt that timed out before it started.
JobResult timed_out_before_start(const Job& job);

}  // namespace kestro::scheduler
