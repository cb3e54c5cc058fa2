#pragma once
// The worker's dispatch engine: the poll loop on the scheduler thread, its poll ticks (dequeue,
// admission, claims, dispatch) and maintenance ticks, and the pool task beside it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/rate_limit.hpp"
#include "core/scheduler/scheduler_state.hpp"
#include "core/scheduler/tick_clock.hpp"
#include "core/util/channel.hpp"
#include "core/util/clock.hpp"
#include "core/util/random.hpp"

namespace kestro::scheduler {

using WorkerSender = ChannelSender<Job>;
using WorkerReceiver = ChannelReceiver<Job>;

// ---- the loop ----

// The scheduler thread's work: runs the pool task on a thread of its own and the poll loop on the
// calling thread; returns once the shutdown notification has ended the poll loop and the pool task has
// ended. The push-dispatch flag only produces a debug line: the scheduler always polls.
void run(ChannelSender<JobResult> results, bool push_dispatch, std::shared_ptr<SchedulerState> state,
         WorkerSender sender, std::shared_ptr<ExecutorPool> pool, WorkerReceiver receiver);

// Polls until shutdown, then drops the sender so the pool sees the end of the job stream. No tick takes
// a job while `pool` (when given) cannot run one.
void poll_loop(const std::shared_ptr<SchedulerState>& state, WorkerSender sender,
               std::weak_ptr<const ExecutorPool> pool = {});

// Starts the pool once and runs its task to completion.
void pool_task(std::shared_ptr<ExecutorPool> pool, WorkerReceiver receiver, ChannelSender<JobResult> results);

// Gives back to the store the jobs a stopped pool was sent but never started: out of the in-flight
// table, and each Pending again at once through release_and_reschedule under the epoch it was
// dispatched with. Failures are logged; such a job is then left to the maintenance's recovery.
void hand_back_unstarted(SchedulerState& state, const std::vector<Job>& jobs);

// The same for one job a running pool took and could not hand to a body (its frame could not be written
// to a child): Pending again shortly, as a job the full worker channel refused; or one that waited for a
// slot of its kind until its wait would outlast its time: Pending again at its own time, its admission's
// tokens given back. Installed as each pool's hand-back by run.
void hand_back_undelivered(SchedulerState& state, const Job& job, HandBackWhy why = HandBackWhy::Undelivered);

// Installed as each pool's hand-back by run: the job (its dispatch still in flight) is owed to the store, and
// the scheduler's hand-back writer writes it by hand_back_undelivered. Returns at once: the pool's threads
// never wait on a hand-back's write.
void owe_hand_back(SchedulerState& state, const Job& job, HandBackWhy why);
// Writes the hand-backs owed so far (one load of a flag when there are none).
void write_owed_hand_backs(SchedulerState& state);

// The wait after a turn: the poll interval when the turn found work, else twice the current one, at
// most 200 ms.
std::chrono::milliseconds next_interval(std::chrono::milliseconds current, std::chrono::milliseconds reset,
                                        bool found);

// ---- the poll tick ----

// Running counts loaded from the store the first time a tick needs them, then kept for the tick.
struct TickCounts {
    std::unordered_map<std::string, std::int64_t> queue_running;
    std::unordered_map<std::string, std::int64_t> task_running;
    // Set by a poll tick: the jobs it defers on a rate limit or breaker wait here and go back to the
    // store in one write as the tick ends. Unset, each goes back at once.
    std::vector<JobHandBack>* deferred = nullptr;
    // When the take (and claim) that brought the tick's jobs had answered (Unix ms; 0: read at each dispatch):
    // a job's time limit counts from there, the jobs of one take alike.
    std::int64_t answered_at = 0;
};

// A job not dispatched no longer counts as running for the rest of the tick.
void release_tick_count(TickCounts& counts, const std::string& task_name, const std::string& queue);

// Whether the tick found work; failures are logged and read as false.
bool poll_tick(SchedulerState& state, WorkerSender& sender);

// The worker's queues without the paused ones, refreshing the paused set at most once a second.
std::vector<std::string> refresh_paused_cache(SchedulerState& state);

// Single-job path: verdict first, then the claim, then dispatch. On an error the job has not been
// dispatched and is still the caller's to hand back.
Result<bool> claim_and_dispatch(SchedulerState& state, const Job& job, std::int64_t now, TickCounts& counts,
                                WorkerSender& sender);

// Concurrency limits, then the in-flight record and the send.
Result<bool> dispatch(SchedulerState& state, const Job& job, std::int64_t now, std::uint64_t epoch,
                      TickCounts& counts, WorkerSender& sender);

// Gives a job this scheduler took and did not start back to the store: Pending again at `at`, its claim
// deleted, in one write that applies only while the job is still this scheduler's (Running at the
// attempt taken, its claim this owner's at `epoch` when one is known). A scheduler that stalled in
// between must not put back a job another worker has taken over since: false then, nothing written.
Result<bool> release_and_reschedule(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch,
                                    std::int64_t at);

// Moves a job its rate limit refused to the dead letters, as a shed, under the same fence as
// release_and_reschedule: true when moved; false, nothing written, when another worker has taken the
// job over since this scheduler took it.
Result<bool> shed_over_rate(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch,
                            const std::string& message);

// The epoch this scheduler dispatched the job's current attempt under, when its in-flight table holds it.
std::optional<std::uint64_t> dispatched_epoch(SchedulerState& state, const Job& job);

// Gives a dequeued job that was not dispatched back to the store (release_and_reschedule), Pending again
// 250 to 375 ms from now. A hand-back the store does not answer (unreachable for a moment: a restart, a
// failover, a dropped connection) is kept and tried again by retry_hand_backs.
void hand_back(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch, std::int64_t now);

// A hand-back of the job to `at` that the store did not answer (`error`), kept as hand_back keeps its own.
void keep_hand_back(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch, std::int64_t at,
                    const QueueError& error);

// Tries again the hand-backs whose store write failed, once their back-off ran out (those due by `due_by`,
// every one with time_point::max()): the job is still Running under this worker's take, unclaimed or under a
// claim no dispatch holds, and without the hand-back another worker's recovery would charge it an attempt it
// never began. One this worker has taken and dispatched again since is dropped; one another worker took over
// is left to it.
void retry_hand_backs(SchedulerState& state);
void retry_hand_backs(SchedulerState& state, std::chrono::steady_clock::time_point due_by);

// Whether hand-backs the store did not answer are still kept.
bool hand_backs_kept(SchedulerState& state);

// A stop's end: the hand-backs still kept are dropped, each logged with `why`, and how many there were.
// The store's recovery takes such a job over once the worker has left: a job whose claim was never
// written goes back uncounted, one claimed is failed as its worker's died.
std::size_t leave_kept_hand_backs(SchedulerState& state, std::string_view why);

// A stop's last tries, once nothing takes any more: the jobs that takes whose answer may be lost (see
// SchedulerState::unanswered_takes) left Running, unclaimed or under this worker's claim with no dispatch, go
// back uncounted. False when the store did not answer (they are kept, to be tried again); those still kept
// at the stop's end are dropped by leave_unanswered_takes, logged with `why`.
bool give_back_unanswered_takes(SchedulerState& state);
std::size_t leave_unanswered_takes(SchedulerState& state, std::string_view why);

// The time a kept hand-back of the job puts it back at, when one is kept; and those hand-backs dropped,
// once the job went back by another way.
std::optional<std::int64_t> kept_hand_back_at(SchedulerState& state, const std::string& job_id);
void forget_kept_hand_backs(SchedulerState& state, const std::string& job_id);

// Delays of the rollbacks of a tick (base + random mod spread).
inline constexpr std::int64_t kClaimRollbackBaseMs = 250;
inline constexpr std::uint64_t kClaimRollbackSpread = 126;
inline constexpr std::int64_t kLimitRescheduleBaseMs = 500;
inline constexpr std::uint64_t kLimitRescheduleSpread = 251;
inline constexpr std::int64_t kChannelRescheduleBaseMs = 100;
inline constexpr std::uint64_t kChannelRescheduleSpread = 51;
// `now` plus one of those delays.
inline std::int64_t jittered(std::int64_t now, std::int64_t base, std::uint64_t spread) {
    return saturating_add(now, saturating_add(base, static_cast<std::int64_t>(random_below(spread))));
}

// Store epochs are non-negative 64-bit numbers; the in-flight table keeps them unsigned.
inline std::uint64_t claim_epoch(std::int64_t epoch) { return static_cast<std::uint64_t>(epoch); }

// ---- admission ----

// Sheds jobs whose sojourn stayed above their queue's CoDel target. On success `jobs` holds the kept
// ones in order; on failure (a dead-letter move failed) it holds every job not shed, the failed one
// included, for the caller to hand back.
Result<void> codel_filter(SchedulerState& state, std::vector<Job>& jobs, std::int64_t now);

// Queue bucket, task breaker, task bucket, in that order.
Result<RateLimitDecision> rate_limit_decision(SchedulerState& state, const Job& job);
// Gives back the rate-limit tokens that the job's admission took (its queue's and its task's buckets), for
// a job that went back to the queue without running. Failures are logged.
void return_admission_tokens(SchedulerState& state, const Job& job);

// Creates the task's breaker record when it has breaker settings (failures are logged), then keeps its
// settings under the task name. Called by run_worker before the state is shared.
void register_circuit_breaker(SchedulerState& state, const std::string& task_name, TaskConfig config);

// ---- maintenance ----

// Held by the poll loop for its whole life: the ticks counted on the clock (tick_clock.hpp) and, for each
// of the four steps, the ticks counted towards its next run. Beside them, when the owner's registry row
// was last stamped (tried) by the poll loop.
struct MaintenanceCounters {
    TickClock clock;
    TickStep reap;
    TickStep periodic;
    TickStep cleanup;
    TickStep dead_letter;
    bool first_turn = true;
    std::chrono::steady_clock::time_point heartbeat_at = std::chrono::steady_clock::now();
};

// Stamps the owner's heartbeat once its period has run out and the heartbeat thread has not stamped it
// meanwhile (never waiting for a stamp in progress), and says whether this worker may take jobs now: not
// while its last good stamp is old enough for the others to find it dead (the process was stopped, or
// its stamps fail), since they would take over what it claims while it runs it. The poll loop asks before
// every dispatch, so a worker resuming from a long stop is alive again in the registry before it claims
// anything.
bool keep_alive(SchedulerState& state, MaintenanceCounters& counters);

// Stamps the owner's heartbeat now, after any stamp in progress; true, and the stamp recorded as the last
// good one, when it was written. A stamp that lands once the heartbeat had gone stale counts a lapse.
bool stamp_heartbeat(SchedulerState& state);

// Whether the last good stamp is recent enough that no other worker can find this one dead before the
// next stamp is due (see kTakeOverAgeMs).
bool heartbeat_fresh(const SchedulerState& state, std::chrono::steady_clock::time_point at);

// The heartbeat's lapses so far, taken as a store call that claims begins.
struct HeartbeatMark {
    std::uint64_t lapses = 0;
};
HeartbeatMark heartbeat_mark(const SchedulerState& state);

// Whether the worker may have been found dead by the others since `mark` was taken: its heartbeat is
// stale at `at`, or a stamp landed after it had gone stale (a stop the heartbeat thread woke from before
// the caller did). However long the call took otherwise, the worker stayed alive in the store.
bool held_up_since(const SchedulerState& state, HeartbeatMark mark, std::chrono::steady_clock::time_point at);

// Whether a lapse of the heartbeat ended at or after `since_ms` (Unix ms).
bool lapsed_since(const SchedulerState& state, std::int64_t since_ms);

// The failure the store's side gives a job that never reported (a time-out, a dead worker): no run
// time, a retry allowed.
JobResult failure_of(const Job& job, std::string error, bool timed_out);

// The error of an attempt stopped at its deadline.
std::string timed_out_error(std::int64_t timeout_ms);
// The error of an attempt that ran out of time before its body was entered.
std::string timed_out_before_start_error(std::int64_t timeout_ms);

// One turn's maintenance, `ticks` ticks after the last (TickClock::count); true when the periodic scan ran
// and its lookup succeeded.
bool maintenance_tick(SchedulerState& state, MaintenanceCounters& counters, std::uint64_t ticks = 1);

inline constexpr std::int64_t kClaimPurgeAgeMs = 3'600'000;
inline constexpr std::int64_t kLiveWorkerWindowMs = 30'000;
// How often the worker's heartbeat thread stamps the worker row named by the scheduler's owner (and the
// maintenance, where that thread has not): well inside the live-worker window.
inline constexpr std::chrono::seconds kHeartbeatPeriod{5};
// A Running job without an execution claim is taken for abandoned once it started this long ago:
// the poll tick claims a job milliseconds after dequeuing it. It never started, and goes back uncounted.
inline constexpr std::int64_t kUnclaimedGraceMs = 30'000;
// A claim under this scheduler's own owner that no dispatch of this run holds is taken for stranded
// once it is this old: a take whose commit was applied but whose answer was lost (the connection
// dropped at COMMIT) leaves its jobs Running under this live owner, and no orphan search takes a live
// owner's claims. The poll loop records what it takes in flight within the turn that claimed it, so a
// claim this old that is not in flight here has no dispatch at all: its job never started, and goes back
// uncounted.
inline constexpr std::int64_t kOwnClaimGraceMs = 10'000;
inline constexpr std::string_view kRetentionLock = "kestro:retention";
inline constexpr std::int64_t kRetentionLeaseMs = 300'000;
inline constexpr std::int64_t kDlqRetryBatch = 50;
inline constexpr std::int64_t kTopicPurgeLimit = 10'000;

}  // namespace kestro::scheduler
