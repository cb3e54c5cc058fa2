// The scheduler's housekeeping, once per poll turn: the reap, the periodic-task scan, the retention purges
// and the automatic retry of dead letters, each on its own count of ticks (tick_clock.hpp).
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/retention.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/start_check.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/cron_next_run.hpp"
#include "core/util/log.hpp"

namespace kestro::scheduler {

// A maintenance step's store call that failed. While the store fails every take, the takes' run of
// failures reports the outage (store_outage.hpp): the passes, which keep coming on the clock through it,
// log theirs at debug level then, not a line per step and pass.
#define LOG_STEP_FAILED(state, level, target, ...)                                                          \
    KESTRO_LOG((state).take_outage.failing.load(std::memory_order_acquire) ? ::kestro::log::Level::Debug \
                                                                            : ::kestro::log::Level::level, \
               target, __VA_ARGS__)

JobResult failure_of(const Job& job, std::string error, bool timed_out) {
    return JobResult{JobResult::Failure{job.id, job.task_name, std::move(error), 0, job.retry_count, job.max_retries,
                                        true, timed_out}};
}

std::string timed_out_error(std::int64_t timeout_ms) { return fmt::format("job timed out after {}ms", timeout_ms); }

std::string timed_out_before_start_error(std::int64_t timeout_ms) {
    return timed_out_error(timeout_ms) + " before it started";
}

namespace {

constexpr std::string_view kTarget = log::kMaintenance;

// The workers alive in the registry (heartbeat at or after `cutoff`), and this scheduler, whose own
// claims are never another's to take, whatever the registry says.
struct Living {
    std::int64_t cutoff = 0;
    std::vector<std::string> owners;

    bool contains(const std::string& owner) const {
        return std::find(owners.begin(), owners.end(), owner) != owners.end();
    }
};

// Takes part in the fence as this scheduler's dispatch with `epoch`, then fails the job through the
// result handler, which retries or dead-letters it like any failed attempt.
void recover(SchedulerState& state, const Job& job, std::int64_t epoch, const std::string& error,
             bool timed_out = false) {
    record_in_flight(state, job.id, job.task_name, static_cast<std::uint32_t>(std::max(job.retry_count, 0)),
                     claim_epoch(epoch));
    auto handled = result_handler::handle_result(state, failure_of(job, error, timed_out));
    if (!handled)
        LOG_WARN(kTarget, "recover_orphaned_jobs: handle_result failed for {}: {}", job.id, handled.error().message());
    else  // the attempt is charged without its worker's report: say so where the operator looks
        LOG_WARN(kTarget, "job {} (attempt {}) taken over and failed: {}", job.id, job.retry_count, error);
    result_handler::report_applied(state, handled);
}

// Takes the job's claim over from `old_owner`, whose dispatch of it will never report. With
// `owner_stale_before`, only while the owner's heartbeat is still older than that.
void reclaim_and_recover(SchedulerState& state, const Job& job, const std::string& old_owner,
                         const std::string& error, std::optional<std::int64_t> owner_stale_before = std::nullopt,
                         bool timed_out = false) {
    auto epoch = state.storage.reclaim_execution(job.id, old_owner, state.owner, owner_stale_before);
    if (!epoch) {
        LOG_WARN(kTarget, "reclaim_execution failed for {}: {}", job.id, epoch.error().message());
        return;
    }
    if (!*epoch) return;  // the claim changed meanwhile
    recover(state, job, **epoch, error, timed_out);
}

// Whether a dispatch of this run accounts for the claim: the job is in flight, or its dispatch under
// this very claim has finished and its outcome is being stored, or waits to be stored again.
bool dispatch_holds(SchedulerState& state, const std::string& job_id, std::optional<std::int64_t> epoch) {
    {
        std::lock_guard lock(state.in_flight_mutex);
        if (state.in_flight.entries.contains(job_id)) return true;
        auto finished = state.in_flight.finished.find(job_id);
        if (finished != state.in_flight.finished.end() && epoch && finished->second.epoch == claim_epoch(*epoch))
            return true;
    }
    std::lock_guard lock(state.unapplied_mutex);
    return std::any_of(state.unapplied.begin(), state.unapplied.end(),
                       [&](const UnappliedOutcome& u) { return u.result.job_id() == job_id; });
}

// Whether the deadline the dispatch in flight for the job counts by is still ahead: its time limit counts
// from its dispatch, its take's length added to the deadline the store reads (InFlightEntry::take_ms).
bool dispatch_deadline_ahead(SchedulerState& state, const Job& job, std::int64_t now) {
    std::int64_t take_ms = 0;
    {
        std::lock_guard lock(state.in_flight_mutex);
        const auto entry = state.in_flight.entries.find(job.id);
        if (entry == state.in_flight.entries.end() ||
            entry->second.attempt != static_cast<std::uint32_t>(std::max(job.retry_count, 0)))
            return false;
        take_ms = entry->second.take_ms;
    }
    if (take_ms <= 0 || !job.started_at) return false;
    const auto deadline = attempt_deadline(saturating_add(*job.started_at, take_ms), job.timeout_ms);
    return deadline && now < *deadline;
}

// A claim under this scheduler's owner that an earlier run's work, still running in this process, holds.
bool earlier_run_holds(const SchedulerState& state, const std::string& job_id) {
    return state.earlier_run_holds && state.earlier_run_holds(job_id);
}

// Fails the jobs past their deadline that no live worker is running: a job a live worker holds may
// still be running there, and a retry started now would run beside it. That worker stops the attempt
// itself (its pool at the deadline, or its own reap), once Python can be interrupted, or the attempt's
// blocking call returns; should it die first, the take-over below or the orphan recovery ends the job.
// False when the reap must stop for this tick.
bool fail_timed_out(SchedulerState& state, std::int64_t now, const Living& living) {
    auto jobs = state.storage.timed_out_jobs(now, state.namespace_);
    if (!jobs) {
        LOG_STEP_FAILED(state, Error, log::kScheduler, "reap error: {}", jobs.error().message());
        return false;
    }
    for (const auto& [job, owner, epoch] : *jobs) {
        std::string error = timed_out_error(job.timeout_ms);
        if (!owner) continue;  // never started: recover_unclaimed gives it back uncounted
        if (owner == state.owner) {
            if (earlier_run_holds(state, job.id)) continue;
            const bool held = dispatch_holds(state, job.id, epoch);
            // Taken in this run and held by no dispatch of it (the take's answer lost, a hand-back the store
            // did not answer): it never started, and recover_unheld_own_claims gives it back uncounted.
            if (!held && job.started_at && *job.started_at >= state.started_at_ms) continue;
            // Its take took part of the time the store gave it: its dispatch's own deadline is yet to come.
            if (held && dispatch_deadline_ahead(state, job, now)) continue;
            if (state.pool_stops_late_jobs && held) {
                // The pool ends only what it runs: an attempt it holds and has not started (waiting in
                // the channel, for a permit, a thread, the loop or a child) ends here, and the pool drops
                // it when it gets to it.
                if (!mark_ended_unstarted(state, job.id, job.retry_count, PhaseMover::Reap)) continue;
                error = timed_out_before_start_error(job.timeout_ms);
                // The attempt counts: its start is raised before its time-out.
                report_started(state, job);
            }
        } else {
            if (living.contains(*owner)) continue;
            // A dead owner's claim is taken over only while it stays dead, as the orphan recovery does.
            reclaim_and_recover(state, job, *owner, error, living.cutoff, true);
            continue;
        }
        auto handled = result_handler::handle_result(state, failure_of(job, error, true));
        if (!handled) {
            LOG_STEP_FAILED(state, Error, log::kScheduler, "reap error: {}", handled.error().message());
            return false;
        }
        result_handler::report_applied(state, handled);
    }
    return true;
}

std::string died_error(const std::string& dead_owner) {
    return fmt::format("worker {} died; recovering in-flight job", dead_owner);
}

// Running jobs whose claim names an owner that is neither a live worker nor this scheduler.
void recover_from_dead_owners(SchedulerState& state, std::int64_t now, const Living& living) {
    const std::int64_t cutoff = living.cutoff;
    auto orphans = state.storage.orphaned_jobs(living.owners, now, state.namespace_);
    if (!orphans) {
        LOG_STEP_FAILED(state, Warn, kTarget, "recover_orphaned_jobs error: {}", orphans.error().message());
        return;
    }
    for (const auto& [job, dead_owner] : *orphans) {
        // Taken after the list of the living was read: its owner may have been stopped and stamped itself
        // alive again in between, and runs the job now. A dead owner's claims are all older.
        if (job.started_at && *job.started_at >= now) continue;
        // The owner may equally have stamped itself alive since that read and be about to start a job
        // it claimed before it stopped: the take-over checks the heartbeat again, with the move.
        reclaim_and_recover(state, job, dead_owner, died_error(dead_owner), cutoff);
    }
}

// Claims under this scheduler's own owner from before it started belong to an earlier process under
// the same worker id (killed, then restarted by a service manager): nothing of this run holds them.
void recover_from_earlier_self(SchedulerState& state) {
    auto held = state.storage.running_jobs_claimed_before(state.owner, state.started_at_ms, state.namespace_);
    if (!held) {
        LOG_STEP_FAILED(state, Warn, kTarget, "recover_orphaned_jobs error: {}", held.error().message());
        return;
    }
    for (const auto& claim : *held)
        if (!earlier_run_holds(state, claim.job.id))
            reclaim_and_recover(state, claim.job, state.owner, died_error(state.owner));
}

// A job taken that never reached a body: back to Pending, uncounted and with no event, at its own time
// or at the one a hand-back of it this worker keeps names, under the claim `epoch` (its fence's owner is
// this worker, whose claim it is or who holds none). A job another worker has taken over meanwhile
// stays as it is.
// False when the store did not answer.
bool give_back_unstarted(SchedulerState& state, const Job& job, std::optional<std::int64_t> epoch,
                         std::string_view how_left) {
    const std::int64_t at = kept_hand_back_at(state, job.id).value_or(job.scheduled_at);
    auto back = state.storage.hand_back_job(
        job.id, at, EndingFence{.attempt = job.retry_count, .owner = state.owner, .epoch = epoch}, state.namespace_);
    if (!back) {
        LOG_WARN(kTarget, "recover_orphaned_jobs: could not hand job {} back to the store: {}", job.id,
                 back.error().message());
        return false;
    }
    if (!*back) return true;  // the claim changed meanwhile
    forget_kept_hand_backs(state, job.id);
    LOG_WARN(kTarget, "job {} was left running {} and never started: handed back to the store uncounted", job.id,
             how_left);
    return true;
}

// `before`, or the start of this worker's take in progress when that is earlier: the jobs that take has
// written are its own until its answer is looked at, however long the store takes to give it.
std::int64_t before_take_in_progress(const SchedulerState& state, std::int64_t before) {
    const std::int64_t began = state.take_began_ms.load(std::memory_order_acquire);
    return began != 0 ? std::min(before, began) : before;
}

// Claims under this scheduler's own owner, taken during this run, that no dispatch holds: their take
// committed but its answer never arrived, or the hand-back that followed it found the store away and is
// kept here, so their jobs never reached the in-flight table, and never started. A job starts only in a
// dispatch of the claim's owner.
// Answers the claim time it has looked before, none when the store did not answer.
std::optional<std::int64_t> recover_unheld_own_claims(SchedulerState& state, std::int64_t now) {
    const std::int64_t before = before_take_in_progress(state, saturating_sub(now, kOwnClaimGraceMs));
    if (before <= state.started_at_ms) return before;  // no claim of this run is that old yet
    auto held = state.storage.running_jobs_claimed_before(state.owner, before, state.namespace_);
    if (!held) {
        LOG_STEP_FAILED(state, Warn, kTarget, "recover_orphaned_jobs error: {}", held.error().message());
        return std::nullopt;
    }
    bool answered = true;
    for (const auto& claim : *held)
        if (!dispatch_holds(state, claim.job.id, claim.epoch) && !earlier_run_holds(state, claim.job.id))
            answered = give_back_unstarted(state, claim.job, claim.epoch, "under a claim no dispatch of this worker holds") &&
                       answered;
    if (!answered) return std::nullopt;
    return before;
}

// Dequeue and claim are two transactions: a dispatcher that died or stopped between them, or could not
// hand the job back after a failed claim (the store away), leaves it Running with no claim for any orphan
// search to find. A job starts only under a claim: such a job never started, and goes back uncounted. The
// claim written first keeps out its taker's claim, should the taker only be slow.
// Gives back the unclaimed Running jobs `jobs` (see recover_unclaimed); false when the store did not answer
// for one of them.
bool give_back_unclaimed(SchedulerState& state, const std::vector<Job>& jobs) {
    bool answered = true;
    for (const auto& job : jobs) {
        auto epoch = state.storage.claim_execution(job.id, state.owner);
        if (!epoch) {
            LOG_WARN(kTarget, "claim_execution failed for {}: {}", job.id, epoch.error().message());
            answered = false;
            continue;
        }
        if (!*epoch) continue;  // claimed meanwhile
        answered = give_back_unstarted(state, job, **epoch, "without an execution claim") && answered;
    }
    return answered;
}

// Answers the start time it has looked before, none when the store did not answer.
std::optional<std::int64_t> recover_unclaimed(SchedulerState& state, std::int64_t now) {
    const std::int64_t before = before_take_in_progress(state, saturating_sub(now, kUnclaimedGraceMs));
    auto jobs = state.storage.unclaimed_running_jobs(before, state.namespace_);
    if (!jobs) {
        LOG_STEP_FAILED(state, Warn, kTarget, "recover_orphaned_jobs error: {}", jobs.error().message());
        return std::nullopt;
    }
    if (!give_back_unclaimed(state, *jobs)) return std::nullopt;
    return before;
}

void recover_orphans(SchedulerState& state, std::int64_t now, const Living& living) {
    recover_from_dead_owners(state, now, living);
    recover_from_earlier_self(state);
    const auto own = recover_unheld_own_claims(state, now);
    const auto unclaimed = recover_unclaimed(state, now);
    // The takes whose answers may be lost before both looks: what they left is recovered.
    if (own && unclaimed) {
        const std::int64_t looked = std::min(*own, *unclaimed);
        std::lock_guard lock(state.unanswered_takes_mutex);
        std::erase_if(state.unanswered_takes, [&](std::int64_t at) { return at < looked; });
    }
}

void refresh_statistics(SchedulerState& state) {
    if (auto r = state.storage.refresh_statistics(); !r)
        LOG_STEP_FAILED(state, Warn, kTarget, "refresh_statistics error: {}", r.error().message());
}

void reap(SchedulerState& state) {
    refresh_statistics(state);
    const std::int64_t now = now_ms();
    if (auto r = state.storage.expire_pending_jobs(now); !r)
        LOG_STEP_FAILED(state, Warn, kTarget, "expire_pending_jobs error: {}", r.error().message());
    if (auto r = state.storage.index_stray_pending(state.queues, state.namespace_); !r)
        LOG_STEP_FAILED(state, Warn, kTarget, "index_stray_pending error: {}", r.error().message());
    else if (*r > 0)
        LOG_INFO(kTarget, "{} pending jobs an earlier version wrote were put in their namespaces' pending indexes", *r);
    if (auto r = state.storage.reap_expired_locks(now); !r)
        LOG_STEP_FAILED(state, Warn, kTarget, "reap_expired_locks error: {}", r.error().message());
    if (auto r = state.storage.purge_execution_claims(saturating_sub(now, kClaimPurgeAgeMs)); !r)
        LOG_STEP_FAILED(state, Warn, kTarget, "purge_execution_claims error: {}", r.error().message());
    Living living{.cutoff = saturating_sub(now, kLiveWorkerWindowMs), .owners = {}};
    auto live = state.storage.live_workers(living.cutoff);
    if (!live) {
        // Without it no job can be told apart from one a live worker still runs.
        LOG_STEP_FAILED(state, Warn, kTarget, "recover_orphaned_jobs error: {}", live.error().message());
        return;
    }
    living.owners = std::move(*live);
    living.owners.push_back(state.owner);
    if (!fail_timed_out(state, now, living)) return;
    recover_orphans(state, now, living);
}

// The job of one fire stands for its fire time: scheduled_at and the unique key carry it, so that an
// application can key its work by the period the fire is for, however late the fire is made.
NewJob periodic_job(const SchedulerState& state, const PeriodicEntry& entry, std::int64_t fire_time) {
    NewJob job;
    job.task_name = entry.task_name;
    job.queue = entry.queue;
    job.payload = entry.args.value_or(Bytes{});
    job.priority = 0;
    job.max_retries = 3;
    job.timeout_ms = 300'000;
    job.scheduled_at = fire_time;
    job.unique_key = fmt::format("periodic:{}:{}", entry.name, fire_time);
    job.namespace_ = state.namespace_;
    return job;
}

bool scan_periodic(SchedulerState& state) {
    const std::int64_t now = now_ms();
    auto due = state.storage.due_periodic_tasks(now);
    if (!due) {
        LOG_STEP_FAILED(state, Error, log::kScheduler, "periodic check error: {}", due.error().message());
        return false;
    }
    for (const auto& entry : *due) {
        // A stopping worker fires nothing more: another worker fires it, or this one once it runs again.
        if (taking_stopped(state)) break;
        // Each fire reads the clock itself: a look over many schedules on a slow store takes long, and a
        // next run counted from the look's start would already be past when written, so that the next
        // look (often another worker's) would fire the schedule again at once.
        const std::int64_t fired_at = std::max(now_ms(), now);
        // A schedule another worker moved on after this look read it is not due yet.
        if (entry.next_run > fired_at) continue;
        // Missed fire times are not caught up: the next run is the first fire time after the fire.
        auto next = entry.timezone ? cron_next_run_in_timezone(entry.cron_expr, fired_at, *entry.timezone)
                                   : cron_next_run_utc(entry.cron_expr, fired_at);
        if (!next) {
            // An expression the scan cannot read still fires, at every look, each fire its own job (its
            // schedule stays where it is, so its fire time would name them all alike).
            if (auto r = state.storage.enqueue_unique(periodic_job(state, entry, fired_at)); !r)
                LOG_ERROR(kTarget, "failed to enqueue periodic task '{}': {}", entry.name, r.error().message());
            else
                LOG_ERROR(kTarget, "failed to compute next run for '{}': {}", entry.name, next.error().message());
            continue;
        }
        state.fire_lag.lag();
        // The schedule moves and the job is enqueued together, so that of two workers scanning one
        // fire time only one enqueues, and a crash cannot leave the job without the move. However long
        // the store takes, the next run is after the job's created_at (fired_at): should the write land
        // past it, that next fire time is fired by a later look as a fire of its own.
        if (auto r = state.storage.fire_periodic(entry, fired_at, *next, periodic_job(state, entry, entry.next_run));
            !r)
            LOG_ERROR(kTarget, "failed to enqueue periodic task '{}': {}", entry.name, r.error().message());
    }
    return true;
}

std::uint64_t purge_count(const SchedulerState& state, std::string_view name, Result<std::uint64_t> purged) {
    if (purged) return *purged;
    LOG_STEP_FAILED(state, Warn, kTarget, "{} failed: {}", name, purged.error().message());
    return 0;
}

void run_retention(SchedulerState& state) {
    auto held = state.storage.extend_or_acquire_lock(std::string(kRetentionLock), state.owner, kRetentionLeaseMs);
    if (!held) {
        LOG_STEP_FAILED(state, Warn, kTarget, "retention election failed: {}", held.error().message());
        return;
    }
    if (!*held) return;  // another worker purges

    const std::int64_t now = now_ms();
    const auto& config = state.config;
    const RetentionWindows windows = retention::effective_windows(config.retention, config.result_ttl_ms);
    if (retention::defaulted(config.retention, config.result_ttl_ms) && take_retention_announcement(state))
        retention::announce_defaults(state.namespace_, windows, now);
    if (auto r = retention::publish_effective(
            state.storage, state.namespace_,
            retention::effective_retention(config.retention, config.result_ttl_ms, state.namespace_, now));
        !r)
        LOG_STEP_FAILED(state, Warn, kTarget, "publishing the retention windows failed: {}", r.error().message());

    const RetentionCutoffs cut = retention::cutoffs(windows, now);
    // The first two run even with their window off: the stores also drop rows past their own result_ttl.
    const std::uint64_t completed =
        purge_count(state, "purge_completed_with_ttl", state.storage.purge_completed_with_ttl(cut.archived_jobs));
    const std::uint64_t dead = purge_count(state, "purge_dead_with_ttl", state.storage.purge_dead_with_ttl(cut.dead_letter));
    const std::uint64_t errors =
        cut.job_errors ? purge_count(state, "purge_job_errors", state.storage.purge_job_errors(*cut.job_errors)) : 0;
    const std::uint64_t metrics =
        cut.task_metrics ? purge_count(state, "purge_metrics", state.storage.purge_metrics(*cut.task_metrics)) : 0;
    const std::uint64_t logs =
        cut.task_logs ? purge_count(state, "purge_task_logs", state.storage.purge_task_logs(*cut.task_logs)) : 0;
    const std::uint64_t topics =
        purge_count(state, "purge_topic_messages", state.storage.purge_topic_messages(now, kTopicPurgeLimit));
    if (completed + dead + errors + metrics + logs + topics > 0)
        LOG_INFO(kTarget,
                 "auto-cleanup: purged {} completed, {} dead, {} errors, {} metrics, {} logs, {} topic messages",
                 completed, dead, errors, metrics, logs, topics);
}

bool shed_error(const std::optional<std::string>& error) {
    return error && (error->starts_with("codel:") || error->starts_with("rate_limit:"));
}

void retry_dead_letters(SchedulerState& state) {
    const std::int64_t now = now_ms();
    const std::int64_t cutoff = saturating_sub(now, *state.config.dlq_auto_retry_delay_ms);
    const std::uint32_t max = state.config.dlq_auto_retry_max;
    const auto queues = refresh_paused_cache(state);
    auto candidates = state.storage.dlq_auto_retry_candidates(cutoff, max, state.namespace_, queues, kDlqRetryBatch);
    if (!candidates) {
        LOG_STEP_FAILED(state, Error, log::kScheduler, "dlq auto-retry error: {}", candidates.error().message());
        return;
    }
    std::uint64_t retried = 0;
    for (const auto& entry : *candidates) {
        if (shed_error(entry.error)) continue;  // load-shed jobs are never retried automatically
        auto job_id = state.storage.retry_dead(entry.id, state.namespace_);
        if (!job_id) {
            LOG_WARN(kTarget, "dlq auto-retry failed for {}: {}", entry.id, job_id.error().message());
            continue;
        }
        LOG_INFO(kTarget, "dlq auto-retry: {} -> {} (attempt {}/{})", entry.id, *job_id,
                 static_cast<std::int64_t>(entry.dlq_retry_count) + 1, max);
        ++retried;
    }
    if (retried > 0) LOG_INFO(kTarget, "dlq auto-retry: retried {} entries", retried);
}

}  // namespace

namespace {

void lose_id(SchedulerState& state, const WorkerRecord& holder) {
    {
        std::lock_guard lock(state.id_lost_mutex);
        if (state.id_lost.load()) return;
        state.id_lost_to = fmt::format("host {}, pid {}", holder.hostname.value_or("unknown"),
                                       holder.pid ? std::to_string(*holder.pid) : std::string("unknown"));
        state.id_lost.store(true);
    }
    LOG_ERROR(kTarget,
              "worker {} lost its id to another process ({}): it was held up past the liveness window and found "
              "dead; it takes no more jobs and stops",
              state.owner, state.id_lost_to);
}

// A heartbeat the store failed: reported as a run of them (StoreOutage), not once every period.
void heartbeat_failed(SchedulerState& state, const QueueError& error) {
    const auto report = note_failed(state.heartbeat_outage);
    if (!report) return;
    if (report->kind == OutageReport::Kind::Began)
        LOG_WARN(kTarget, "worker heartbeat failed: {}", error.message());
    else
        LOG_WARN(kTarget, "worker heartbeat failed: {} ({} heartbeats failed over {:.1f}s, {} since the last report)",
                 error.message(), report->failures, report->seconds, report->unreported);
}

// The worker's own registration only: written again when its row is gone (reaped while the worker was
// held up: without a row it stays dead to every other worker's recovery, which would take over each job
// it starts), and never stamped once another process's registration holds the id.
bool stamp_registration(SchedulerState& state) {
    const WorkerIdentity who = identity_of(*state.registration, state.started_at_ms);
    auto stamped = state.storage.stamp_worker_registration(who, std::nullopt);
    if (!stamped) {
        heartbeat_failed(state, stamped.error());
        return false;
    }
    if (stamped->stamped) return true;
    std::optional<WorkerRecord> holder = std::move(stamped->holder);
    if (!holder) {
        LOG_WARN(kTarget, "worker {} was missing from the registry; registering it again", state.owner);
        // Only into an empty place: a row written meanwhile is another process's.
        auto again = state.storage.register_worker_unless_held(*state.registration, state.started_at_ms,
                                                               std::numeric_limits<std::int64_t>::min(), std::nullopt);
        if (!again) {
            LOG_WARN(kTarget, "worker registration failed: {}", again.error().message());
            return false;
        }
        if (!*again) return true;
        holder = std::move(*again);
    }
    lose_id(state, *holder);
    return false;
}

}  // namespace

namespace {

// Under the heartbeat mutex.
bool stamp_locked(SchedulerState& state) {
    if (state.id_lost.load()) return false;
    // Taken before the write: the stamp stored is no older than this.
    const auto at = std::chrono::steady_clock::now();
    if (state.registration) {
        if (!stamp_registration(state)) return false;
    } else if (auto stamped = state.storage.worker_heartbeat(state.owner, std::nullopt); !stamped) {
        heartbeat_failed(state, stamped.error());
        return false;
    }
    if (const auto report = note_answered(state.heartbeat_outage))
        LOG_INFO(kTarget, "worker heartbeat stamped again after {} failed over {:.1f}s", report->failures,
                 report->seconds);
    // Judged as the write has landed: until then the others may have read the old stamp.
    if (!heartbeat_fresh(state, std::chrono::steady_clock::now())) {
        state.heartbeat_lapse_at_ms.store(now_ms(), std::memory_order_release);
        state.heartbeat_lapses.fetch_add(1, std::memory_order_relaxed);
    }
    state.heartbeat_stamped_at.store(at.time_since_epoch().count(), std::memory_order_release);
    return true;
}

}  // namespace

bool stamp_heartbeat(SchedulerState& state) {
    std::lock_guard lock(state.heartbeat_mutex);
    return stamp_locked(state);
}

bool heartbeat_fresh(const SchedulerState& state, std::chrono::steady_clock::time_point at) {
    if (state.id_lost.load()) return false;
    const std::chrono::steady_clock::time_point stamped{
        std::chrono::steady_clock::duration(state.heartbeat_stamped_at.load(std::memory_order_acquire))};
    return at - stamped < std::chrono::milliseconds(kTakeOverAgeMs);
}

HeartbeatMark heartbeat_mark(const SchedulerState& state) {
    return HeartbeatMark{state.heartbeat_lapses.load(std::memory_order_acquire)};
}

bool held_up_since(const SchedulerState& state, HeartbeatMark mark, std::chrono::steady_clock::time_point at) {
    // The stamp first: one seen fresh was stored after the lapse it ended was counted.
    if (!heartbeat_fresh(state, at)) return true;
    return state.heartbeat_lapses.load(std::memory_order_acquire) != mark.lapses;
}

bool lapsed_since(const SchedulerState& state, std::int64_t since_ms) {
    return state.heartbeat_lapse_at_ms.load(std::memory_order_acquire) >= since_ms;
}

bool keep_alive(SchedulerState& state, MaintenanceCounters& counters) {
    const auto at = std::chrono::steady_clock::now();
    if (at - counters.heartbeat_at >= kHeartbeatPeriod) {
        counters.heartbeat_at = at;
        // Only where the heartbeat thread has not stamped for a period; and never waiting for a stamp in
        // progress, which may be held up by the store as long as any call.
        const std::chrono::steady_clock::time_point stamped{
            std::chrono::steady_clock::duration(state.heartbeat_stamped_at.load(std::memory_order_acquire))};
        if (at - stamped >= kHeartbeatPeriod)
            if (std::unique_lock lock(state.heartbeat_mutex, std::try_to_lock); lock.owns_lock())
                (void)stamp_locked(state);
    }
    return heartbeat_fresh(state, at);
}

namespace {

// Runs `step` when its ticks are due; a run that outlasts its interval puts its next one off (TickStep::ran).
template <typename Step>
bool run_when_due(MaintenanceCounters& counters, TickStep& counter, std::uint64_t ticks, std::uint32_t interval,
                  Step&& step) {
    if (!counter.due(ticks, interval)) return false;
    const auto began = std::chrono::steady_clock::now();
    step();
    counter.ran(counters.clock.ticks_in(std::chrono::steady_clock::now() - began), interval);
    return true;
}

}  // namespace

bool maintenance_tick(SchedulerState& state, MaintenanceCounters& counters, std::uint64_t ticks) {
    const auto& config = state.config;
    // The registry row of a worker that runs is kept fresh, whoever else stamps it: other workers'
    // orphan recovery judges this worker's claims by it.
    (void)keep_alive(state, counters);
    result_handler::retry_unapplied(state);  // outcomes whose store write failed, once their backoff ran out
    retry_hand_backs(state);  // the same for taken jobs given back
    const bool first_turn = std::exchange(counters.first_turn, false);
    bool found = false;
    // A stop asked meanwhile ends the tick: it fires no periodic task, and its store calls hold back no stop.
    if (taking_stopped(state)) return found;
    // A worker that lost its id to another process recovers nothing: the claims under the id are that
    // process's, its own included.
    const bool reaped = run_when_due(counters, counters.reap, ticks, config.reap_interval_ticks, [&] {
        if (!state.id_lost.load()) reap(state);
    });
    // A worker started on a queue filled moments ago looks at once, not a reap interval later (the
    // statistics are the reap's: with the reap off they are left alone).
    if (!reaped && first_turn && config.reap_interval_ticks != 0) refresh_statistics(state);
    if (taking_stopped(state)) return found;
    run_when_due(counters, counters.periodic, ticks, config.periodic_interval_ticks,
                 [&] { found = scan_periodic(state); });
    if (taking_stopped(state)) return found;
    run_when_due(counters, counters.cleanup, ticks, config.cleanup_interval_ticks, [&] { run_retention(state); });
    if (config.dlq_auto_retry_delay_ms)
        run_when_due(counters, counters.dead_letter, ticks, config.dlq_auto_retry_interval_ticks,
                     [&] { retry_dead_letters(state); });
    else
        (void)counters.dead_letter.due(ticks, config.dlq_auto_retry_interval_ticks);
    return found;
}

bool give_back_unanswered_takes(SchedulerState& state) {
    std::vector<std::int64_t> takes;
    {
        std::lock_guard lock(state.unanswered_takes_mutex);
        takes = state.unanswered_takes;
    }
    if (takes.empty()) return true;
    const auto taken_then = [&](const Job& job) {
        return job.started_at && std::find(takes.begin(), takes.end(), *job.started_at) != takes.end();
    };
    bool answered = true;
    auto own = state.storage.running_jobs_claimed_before(state.owner, saturating_add(now_ms(), 1), state.namespace_);
    if (!own) {
        LOG_WARN(kTarget, "could not look for the jobs of takes whose answer was lost: {}", own.error().message());
        answered = false;
    } else {
        for (const auto& claim : *own)
            if (taken_then(claim.job) && !dispatch_holds(state, claim.job.id, claim.epoch) &&
                !earlier_run_holds(state, claim.job.id))
                answered = give_back_unstarted(state, claim.job, claim.epoch, "by a take whose answer was lost") && answered;
    }
    const std::int64_t latest = *std::max_element(takes.begin(), takes.end());
    auto unclaimed = state.storage.unclaimed_running_jobs(saturating_add(latest, 1), state.namespace_);
    if (!unclaimed) {
        LOG_WARN(kTarget, "could not look for the jobs of takes whose answer was lost: {}", unclaimed.error().message());
        answered = false;
    } else {
        std::erase_if(*unclaimed, [&](const Job& job) { return !taken_then(job); });
        answered = give_back_unclaimed(state, *unclaimed) && answered;
    }
    if (!answered) return false;
    std::lock_guard lock(state.unanswered_takes_mutex);
    std::erase_if(state.unanswered_takes,
                  [&](std::int64_t at) { return std::find(takes.begin(), takes.end(), at) != takes.end(); });
    return true;
}

std::size_t leave_unanswered_takes(SchedulerState& state, std::string_view why) {
    std::lock_guard lock(state.unanswered_takes_mutex);
    const std::size_t left = state.unanswered_takes.size();
    if (left > 0)
        LOG_WARN(kTarget,
                 "{} take{} whose answer was lost may have left jobs running that were not given back before the "
                 "worker stopped ({}); they are left to the store's recovery",
                 left, left == 1 ? "" : "s", why);
    state.unanswered_takes.clear();
    return left;
}

}  // namespace kestro::scheduler
