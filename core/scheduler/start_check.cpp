#include "core/scheduler/start_check.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::scheduler {

namespace {

// Marks the job's dispatch as waiting on the store for its check (InFlightEntry::checking) from the check's
// first store call until the check ends: meanwhile the reap leaves the dispatch to the check.
class StoreWait {
public:
    StoreWait(SchedulerState& state, const Job& job) : state_(state), job_(job) {}
    ~StoreWait() {
        if (asked_ && !was_set_) (void)mark_checking(state_, job_.id, job_.retry_count, false);
    }
    StoreWait(const StoreWait&) = delete;
    StoreWait& operator=(const StoreWait&) = delete;

    // Before each store call of the check.
    void ask() {
        if (std::exchange(asked_, true)) return;
        // Set already for a job going back for its wait: left set.
        was_set_ = mark_checking(state_, job_.id, job_.retry_count, true);
    }
    bool asked() const { return asked_; }

private:
    SchedulerState& state_;
    const Job& job_;
    bool asked_ = false;
    bool was_set_ = false;
};

StartVerdict check_claim(SchedulerState& state, const Job& job, std::int64_t now, StoreWait& store) {
    if (!job.started_at) return StartVerdict::Start;
    const std::int64_t claimed_at = *job.started_at;
    const bool late = attempt_past_deadline(job, now);
    // A worker held up (stopped, its stamps failing) for long enough that the others may find it dead
    // stamps itself alive before it looks at the claim, whichever of its threads gets here first after
    // the stop. A take-over of a dead worker's claim checks the heartbeat as it moves the claim: either
    // it saw this stamp and left the claim alone, or it moved the claim first and the read below finds it.
    // The heartbeat thread may have stamped first: a lapse that ended since the claim counts the same.
    const bool beat_stale = !heartbeat_fresh(state, std::chrono::steady_clock::now());
    if (beat_stale) {
        store.ask();
        (void)stamp_heartbeat(state);
    }
    const bool held_up = beat_stale || lapsed_since(state, claimed_at);
    if (!late && !held_up && saturating_sub(now, claimed_at) < kTakeOverAgeMs) return StartVerdict::Start;
    const StartVerdict current = late ? StartVerdict::TimedOut : StartVerdict::Start;

    // This dispatch's epoch, while the in-flight table still has it.
    std::optional<std::int64_t> epoch;
    if (auto entry = find_in_flight(state, job.id); entry && static_cast<std::int32_t>(entry->attempt) == job.retry_count)
        epoch = static_cast<std::int64_t>(entry->epoch);
    if (state.id_lost.load()) {
        // Another process holds this worker's id now, and with it the claim: its recovery takes the job.
        LOG_WARN(log::kScheduler, "not starting job {} (attempt {}): this worker lost its id to another process",
                 job.id, job.retry_count);
        take_dispatch(state, job.id, job.retry_count,
                      epoch ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*epoch)) : std::nullopt);
        return StartVerdict::Superseded;
    }
    store.ask();
    auto stale = state.storage.check_fence(job.id, state.owner, job.retry_count, epoch, state.namespace_);
    if (!stale) {
        LOG_WARN(log::kScheduler, "could not check the claim of job {} before starting it: {}", job.id,
                 stale.error().message());
        return current;
    }
    if (!*stale) return current;
    LOG_WARN(log::kScheduler,
             "not starting job {} (attempt {}): it was claimed {}ms ago and that claim no longer holds (another "
             "attempt holds the job now, or the attempt was ended before it started)",
             job.id, job.retry_count, saturating_sub(now, claimed_at));
    // Another attempt decides the job: this dispatch never counts here.
    drop_start(state, job.id, job.retry_count);
    take_dispatch(state, job.id, job.retry_count,
                  epoch ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*epoch)) : std::nullopt);
    return StartVerdict::Superseded;
}

// Whether the job's cancel was asked before its start. A cancel asked since the take is read in the store
// only once the job has waited as long as a check holds: one that starts sooner is as good as started when
// the cancel lands, and the drains of short jobs cost no read per start.
bool cancel_asked(SchedulerState& state, const Job& job, std::int64_t now, StoreWait& store) {
    if (job.cancel_requested) return true;
    if (!job.started_at || saturating_sub(now, *job.started_at) < kStartCheckHoldsMs) return false;
    store.ask();
    auto asked = state.storage.is_cancel_requested(job.id, state.namespace_);
    if (!asked) {
        LOG_WARN(log::kScheduler, "could not read whether job {} was cancelled before starting it: {}", job.id,
                 asked.error().message());
        return false;
    }
    return *asked;
}

// A job the check found in time and its store calls then carried past its deadline, given back as one that
// outwaited its slot is: Pending again at its own time, no attempt, no event, its admission's tokens given
// back. Only a dispatch still waiting for its start: one a prefork child took in counts already, and one the
// reap ended before the check asked the store is the reap's. False, nothing done, for those.
bool hand_back_outlasted(SchedulerState& state, const Job& job) {
    if (!mark_ended_unstarted(state, job.id, job.retry_count, PhaseMover::Check)) return false;
    LOG_WARN(log::kScheduler,
             "job {} handed back to the store uncounted: the store answered its start check only after its deadline",
             job.id);
    const auto epoch = dispatched_epoch(state, job);
    drop_start(state, job.id, job.retry_count);
    // Given back before it leaves the in-flight table, as every unstarted job is (core/scheduler/loop.cpp); one
    // the store does not answer is kept and written again as it answers.
    auto returned = release_and_reschedule(state, job, epoch, job.scheduled_at);
    forget_in_flight_if(state, job.id, epoch);
    if (!returned) keep_hand_back(state, job, epoch, job.scheduled_at, returned.error());
    return_admission_tokens(state, job);
    return true;
}

}  // namespace

StartVerdict check_start(SchedulerState& state, const Job& job, std::int64_t now) {
    StoreWait store(state, job);
    StartVerdict verdict = check_claim(state, job, now, store);
    if (verdict != StartVerdict::Superseded && cancel_asked(state, job, now, store)) {
        // The reap may have ended it first (as timed out before it started): then it is only dropped here.
        if (!mark_ended_unstarted(state, job.id, job.retry_count, PhaseMover::Pool)) return StartVerdict::Superseded;
        drop_start(state, job.id, job.retry_count);
        LOG_INFO(log::kScheduler, "job {} (attempt {}) cancelled before it started: its cancel was asked before its "
                 "start (while the worker held it, or during an earlier attempt)", job.id, job.retry_count);
        return StartVerdict::Cancelled;
    }
    // In time as the check began, and past the deadline once the store had answered it (slow, or away and
    // its connections refused meanwhile): the time went to the store, not to the job, which never started.
    // It goes back uncounted, at its own time, and runs once the store answers.
    if (verdict == StartVerdict::Start && store.asked() && attempt_past_deadline(job, now_ms()) &&
        hand_back_outlasted(state, job))
        return StartVerdict::Superseded;
    if (verdict != StartVerdict::TimedOut) return verdict;
    // The worker's reap may have ended this unstarted attempt first: then it is only dropped here.
    if (!mark_ended_unstarted(state, job.id, job.retry_count, PhaseMover::Pool)) return StartVerdict::Superseded;
    // The attempt counts: its start is raised before the time-out the pool reports.
    report_started(state, job);
    return StartVerdict::TimedOut;
}

StartVerdict take_start(SchedulerState& state, const Job& job, std::int64_t checked_at) {
    const std::int64_t now = now_ms();
    if (start_check_stale(checked_at, now) || attempt_past_deadline(job, now)) {
        if (const auto verdict = check_start(state, job, now); verdict != StartVerdict::Start) return verdict;
    }
    if (mark_started(state, job.id, job.retry_count)) {
        report_started(state, job, state.starts_count_when_taken_in.load(std::memory_order_acquire));
        return StartVerdict::Start;
    }
    LOG_INFO(log::kScheduler, "not starting job {} (attempt {}): it was ended as timed out before it started", job.id,
             job.retry_count);
    return StartVerdict::Superseded;
}

StartTake start_take(const std::shared_ptr<SchedulerState>& state) {
    return [weak = std::weak_ptr<SchedulerState>(state)](const Job& job, std::int64_t checked_at) {
        auto held = weak.lock();
        return held ? take_start(*held, job, checked_at) : StartVerdict::Start;
    };
}

StartCheck start_check(const std::shared_ptr<SchedulerState>& state) {
    return [weak = std::weak_ptr<SchedulerState>(state)](const Job& job) {
        auto held = weak.lock();
        return held ? check_start(*held, job, now_ms()) : StartVerdict::Start;
    };
}

JobResult timed_out_before_start(const Job& job) {
    return failure_of(job, timed_out_before_start_error(job.timeout_ms), true);
}

JobResult cancelled_before_start(const Job& job) {
    return JobResult{JobResult::Cancelled{.job_id = job.id, .task_name = job.task_name, .attempt = job.retry_count}};
}

std::optional<JobResult> unstarted_outcome(StartVerdict verdict, const Job& job) {
    if (verdict == StartVerdict::TimedOut) return timed_out_before_start(job);
    if (verdict == StartVerdict::Cancelled) return cancelled_before_start(job);
    return std::nullopt;
}

}  // namespace kestro::scheduler
