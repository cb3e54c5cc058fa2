#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <thread>
#include <unordered_map>

#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/lost_answer.hpp"
#include "core/util/random.hpp"

namespace kestro::scheduler {

namespace {

Result<bool> dispatch_to(SchedulerState& state, const Job& job, std::int64_t now, std::uint64_t epoch,
                         TickCounts& counts, WorkerSender& sender, std::vector<Job>* outbox);
Result<bool> claim_and_dispatch_to(SchedulerState& state, const Job& job, std::int64_t now, TickCounts& counts,
                                   WorkerSender& sender, bool& settled);
Status defer_job(SchedulerState& state, TickCounts& counts, const Job& job, std::optional<std::uint64_t> epoch,
                 std::int64_t at);

// The epochs of the claims a batch take wrote, by job id (nothing where another claim already held the job).
using BatchEpochs = std::unordered_map<std::string, std::optional<std::int64_t>>;

std::optional<std::uint64_t> batch_epoch(const BatchEpochs& epochs, const std::string& job_id) {
    const auto claimed = epochs.find(job_id);
    return claimed != epochs.end() && claimed->second ? std::optional(claim_epoch(*claimed->second)) : std::nullopt;
}

bool held_up_while_taking(SchedulerState& state, HeartbeatMark mark, std::vector<Job>& jobs,
                          const BatchEpochs& epochs);

// A test's lapse of the heartbeat during a take (TakeLag::lapses), recorded as a stamp that lands after the
// heartbeat had gone stale records it: the take counts as held up, and a claim older than it as lapsed since.
void note_test_lapse(SchedulerState& state) {
    state.heartbeat_lapses.fetch_add(1, std::memory_order_acq_rel);
    state.heartbeat_lapse_at_ms.store(now_ms(), std::memory_order_release);
}
bool taken_during_stop(SchedulerState& state, const std::vector<Job>& jobs, const BatchEpochs& epochs, std::int64_t now);

// A take (its `now`) whose answer may be lost, for the recovery of what it may have left Running.
void note_unanswered_take(SchedulerState& state, std::int64_t now) {
    std::lock_guard lock(state.unanswered_takes_mutex);
    if (std::find(state.unanswered_takes.begin(), state.unanswered_takes.end(), now) == state.unanswered_takes.end())
        state.unanswered_takes.push_back(now);
}

// A take the store failed: the first of a run is an error, its repeats are reported at growing intervals
// (the poll loop backs off meanwhile, loop.cpp), and the take it answers next ends the run.
void take_failed(SchedulerState& state, const QueueError& error) {
    // A take the stop gave up (its statement cancelled, its checkout ended) says nothing of the store.
    if (taking_stopped(state)) return;
    const auto report = note_failed(state.take_outage);
    if (!report) return;
    if (report->kind == OutageReport::Kind::Began)
        LOG_ERROR(log::kScheduler, "scheduler error: {} (the store failed a take; retrying with a growing back-off)",
                  error.message());
    else
        LOG_WARN(log::kScheduler, "scheduler error: {} (the store has failed {} takes over {:.1f}s, {} since the last report)",
                 error.message(), report->failures, report->seconds, report->unreported);
}

void take_answered(SchedulerState& state) {
    if (const auto report = note_answered(state.take_outage))
        LOG_INFO(log::kScheduler, "the store answers again: takes resumed after {} failed take{} over {:.1f}s",
                 report->failures, report->failures == 1 ? "" : "s", report->seconds);
}

// Sends the jobs a batch tick admitted, all at once: one lock and one wake-up of the pool for the tick
// instead of one per job. A tick asks for no more jobs than the channel had free slots and the pool can
// only free more, so normally all go; one that does not (the pool stopped meanwhile) is handled like a
// failed single send.
void send_admitted(SchedulerState& state, WorkerSender& sender, std::vector<Job>& outbox, std::int64_t now) {
    const auto why = sender.try_send_all(outbox);
    for (const auto& job : outbox) {
        if (why == SendError::Closed)
            LOG_WARN(log::kPoller, "worker channel closed; rescheduling job {} (worker pool shutting down)", job.id);
        else
            LOG_WARN(log::kPoller, "worker channel full; rescheduling job {} (worker pool is behind)", job.id);
        const auto epoch = dispatched_epoch(state, job);
        forget_in_flight(state, job.id);
        if (auto r = release_and_reschedule(state, job, epoch,
                                            jittered(now, kChannelRescheduleBaseMs, kChannelRescheduleSpread));
            !r) {
            LOG_WARN(log::kPoller, "batch dispatch failed for a claimed job: {}", r.error().message());
            hand_back(state, job, epoch, now);
        }
    }
    outbox.clear();
}

// Runs a job's admission after the batch claim; the job is claimed with `epoch`. An admitted job is
// recorded in flight and put in `outbox`, for send_admitted; `settled` is set once the verdict deferred or
// shed it.
Result<bool> admit_claimed(SchedulerState& state, const Job& job, std::int64_t now, std::uint64_t epoch,
                           TickCounts& counts, WorkerSender& sender, std::vector<Job>& outbox, bool& settled) {
    auto verdict = rate_limit_decision(state, job);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (std::holds_alternative<RateLimitDecision::Allowed>(verdict->kind))
        return dispatch_to(state, job, now, epoch, counts, sender, &outbox);
    if (const auto* later = std::get_if<RateLimitDecision::Reschedule>(&verdict->kind)) {
        release_tick_count(counts, job.task_name, job.queue);
        const std::int64_t delay = deferral_with_jitter(later->retry_after_ms, random_u64());
        KESTRO_TRY(defer_job(state, counts, job, epoch, saturating_add(now, delay)));
        settled = true;
        return false;
    }
    release_tick_count(counts, job.task_name, job.queue);
    auto shed = shed_over_rate(state, job, epoch, std::get<RateLimitDecision::Shed>(verdict->kind).message);
    if (shed) settled = true;
    return shed;
}

// The per-job step of the batch path: a failure is logged and the job handed back; the batch goes on.
bool settle_batch_job(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch, std::int64_t now,
                      Result<bool> outcome) {
    if (outcome) return *outcome;
    LOG_WARN(log::kPoller, "batch dispatch failed for a claimed job: {}", outcome.error().message());
    hand_back(state, job, epoch, now);
    return false;
}

// How many more jobs the pool the ticks feed can start at once (ExecutorPool::room), less those already
// in the channel for it; unbounded without such a pool. Read under the tick gate, so no send of this
// worker comes between.
std::uint64_t pool_room(SchedulerState& state, const WorkerSender& sender) {
    const auto pool = state.ticks.pool.lock();
    if (!pool) return std::numeric_limits<std::uint64_t>::max();
    const auto room = pool->room(sent_to_pool(sender));
    if (!room) return std::numeric_limits<std::uint64_t>::max();
    return *room;
}

// The jobs the pool the ticks feed gave back for their wait and cannot start yet: the take leaves them in
// the store (ExecutorPool::passed_over).
std::vector<std::string> pool_passed_over(SchedulerState& state) {
    const auto pool = state.ticks.pool.lock();
    return pool ? pool->passed_over() : std::vector<std::string>{};
}

// The tick's two forms: `deferred` collects the jobs they defer (TickCounts::deferred), `taken` how many
// jobs they took.
bool tick_single(SchedulerState& state, WorkerSender& sender, std::int64_t now, const std::vector<std::string>& queues,
                 std::vector<JobHandBack>& deferred, std::size_t& taken) {
    if (in_flight_count(state) >= state.config.max_in_flight) return false;
    if (sender.free_slots() == 0) return false;
    if (pool_room(state, sender) == 0) return false;
    const HeartbeatMark mark = heartbeat_mark(state);
    auto dequeued = state.storage.dequeue(queues, now, state.namespace_, state.lifo_queues, pool_passed_over(state));
    if (!dequeued) {
        take_failed(state, dequeued.error());
        return false;
    }
    take_answered(state);
    if (!*dequeued) return false;
    std::vector<Job> jobs;
    jobs.push_back(std::move(**dequeued));
    state.take_hold.hold(jobs.front().id);
    state.take_lag.lag();
    if (state.take_lag.lapses()) note_test_lapse(state);
    if (taken_during_stop(state, jobs, {}, now)) return false;
    if (held_up_while_taking(state, mark, jobs, {})) return false;
    if (auto filtered = codel_filter(state, jobs, now); !filtered) {
        LOG_ERROR(log::kScheduler, "scheduler error: {}", filtered.error().message());
        for (const auto& job : jobs) hand_back(state, job, std::nullopt, now);
        return false;
    }
    if (jobs.empty()) return false;
    taken = 1;
    TickCounts counts{.deferred = &deferred};
    bool settled = false;
    auto found = claim_and_dispatch_to(state, jobs.front(), now, counts, sender, settled);
    if (!found) {
        LOG_ERROR(log::kScheduler, "scheduler error: {}", found.error().message());
        hand_back(state, jobs.front(), std::nullopt, now);
        return false;
    }
    return *found || settled;
}

bool tick_batch(SchedulerState& state, WorkerSender& sender, std::int64_t now, const std::vector<std::string>& queues,
                std::vector<JobHandBack>& deferred, std::size_t& taken) {
    std::uint64_t n = sender.free_slots();
    if (n == 0) return false;
    n = std::min<std::uint64_t>(n, state.config.batch_size);
    n = std::min(n, pool_room(state, sender));
    if (n == 0) return false;
    const std::uint64_t in_flight = in_flight_count(state);
    if (state.config.max_in_flight <= in_flight) return false;
    n = std::min(n, state.config.max_in_flight - in_flight);

    // Taken and claimed in one transaction per queue.
    const HeartbeatMark mark = heartbeat_mark(state);
    auto claimed_batch = state.storage.dequeue_claim_batch(queues, now, state.namespace_, n, state.lifo_queues,
                                                           state.owner, pool_passed_over(state));
    if (!claimed_batch) {
        take_failed(state, claimed_batch.error());
        return false;
    }
    take_answered(state);
    std::vector<Job> jobs = std::move(claimed_batch->jobs);
    if (jobs.empty()) return false;
    // CoDel leaves out the jobs it sheds (their claims went with them to the dead letters).
    BatchEpochs epochs;
    for (std::size_t i = 0; i < claimed_batch->epochs.size() && i < jobs.size(); ++i)
        epochs.emplace(jobs[i].id, claimed_batch->epochs[i]);
    state.take_hold.hold(jobs.front().id);
    state.take_lag.lag();
    if (state.take_lag.lapses()) note_test_lapse(state);
    if (taken_during_stop(state, jobs, epochs, now)) return false;
    if (held_up_while_taking(state, mark, jobs, epochs)) return false;
    if (auto filtered = codel_filter(state, jobs, now); !filtered) {
        LOG_ERROR(log::kScheduler, "scheduler error: {}", filtered.error().message());
        for (const auto& job : jobs) hand_back(state, job, batch_epoch(epochs, job.id), now);
        return false;
    }
    if (jobs.empty()) return false;
    taken = jobs.size();

    TickCounts counts{.deferred = &deferred, .answered_at = now_ms()};
    bool found = false;
    bool settled = false;
    if (claimed_batch->claim_error) {
        LOG_WARN(log::kPoller, "batch claim failed; dispatching per job: {}", claimed_batch->claim_error->message());
        for (const auto& job : jobs)
            found = settle_batch_job(state, job, std::nullopt, now,
                                     claim_and_dispatch_to(state, job, now, counts, sender, settled)) ||
                    found;
        return found || settled;
    }
    std::vector<Job> outbox;
    outbox.reserve(jobs.size());
    for (const auto& job : jobs) {
        // A short answer would leave jobs Running without a claim: hand those back.
        auto claimed = epochs.find(job.id);
        if (claimed == epochs.end()) {
            hand_back(state, job, std::nullopt, now);
            continue;
        }
        if (!claimed->second) {
            // Claimed already. A claim this worker left on the job before the take holds nothing of its
            // own: it is replaced, and the job runs; another worker's claim keeps the job.
            auto renewed = state.storage.claim_taken(job, state.owner);
            if (!renewed) {
                LOG_WARN(log::kPoller, "could not claim job {}: {}", job.id, renewed.error().message());
                hand_back(state, job, std::nullopt, now);
                continue;
            }
            if (!*renewed) continue;
            claimed->second = **renewed;
        }
        const std::uint64_t epoch = claim_epoch(*claimed->second);
        found = settle_batch_job(state, job, epoch, now,
                                 admit_claimed(state, job, now, epoch, counts, sender, outbox, settled)) ||
                found;
    }
    send_admitted(state, sender, outbox, now);
    return found || settled;
}

}  // namespace

void release_tick_count(TickCounts& counts, const std::string& task_name, const std::string& queue) {
    if (auto it = counts.task_running.find(task_name); it != counts.task_running.end()) --it->second;
    if (auto it = counts.queue_running.find(queue); it != counts.queue_running.end()) --it->second;
}

namespace {

void log_taken_over(const std::string& job_id) {
    LOG_INFO(log::kPoller, "job {} not handed back: another worker has taken it over", job_id);
}

// One taken job back to the store, fenced; a job another worker has taken over meanwhile stays as it is.
Result<bool> give_back(SchedulerState& state, const JobHandBack& back) {
    auto released = state.storage.hand_back_job(back.job_id, back.scheduled_at, back.fence, state.namespace_);
    if (released && !*released) log_taken_over(back.job_id);
    return released;
}

// What this scheduler's take of the job still holds: the attempt it took and, once claimed, its claim.
EndingFence take_fence(const SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch) {
    return EndingFence{.attempt = job.retry_count,
                       .owner = state.owner,
                       .epoch = epoch ? std::optional(static_cast<std::int64_t>(*epoch)) : std::nullopt};
}

}  // namespace

Result<bool> release_and_reschedule(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch,
                                    std::int64_t at) {
    return give_back(state, JobHandBack{job.id, at, take_fence(state, job, epoch)});
}

Result<bool> shed_over_rate(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch,
                            const std::string& message) {
    auto moved = state.storage.move_to_dead_letter(job, message, std::string(kRateLimitShedMarker), true,
                                                   take_fence(state, job, epoch));
    if (!moved) {
        if (!moved.error().is<QueueError::ExecutionClaimLost>()) return std::unexpected(std::move(moved.error()));
        LOG_INFO(log::kPoller, "job {} not shed: another worker has taken it over", job.id);
        return false;
    }
    LOG_WARN(log::kPoller, "rate-limit shed {} on queue '{}' (task '{}')", job.id, job.queue, job.task_name);
    result_handler::report_shed(state, job, message);
    return true;
}

std::optional<std::uint64_t> dispatched_epoch(SchedulerState& state, const Job& job) {
    auto entry = find_in_flight(state, job.id);
    if (!entry || entry->attempt != static_cast<std::uint32_t>(std::max(job.retry_count, 0))) return std::nullopt;
    return entry->epoch;
}

namespace {

// A hand-back the store did not answer, to be written again once its back-off runs out. Logged when first
// kept and when it lands, not at every try.
void keep_unreturned(SchedulerState& state, JobHandBack back, std::uint32_t failures, const QueueError& error) {
    if (failures == 0)
        LOG_WARN(log::kPoller, "could not hand job {} back to the store; trying again as it answers: {}", back.job_id,
                 error.message());
    std::lock_guard lock(state.unreturned_mutex);
    state.unreturned.push_back({std::move(back), failures + 1, std::chrono::steady_clock::now() + kept_write_delay(failures)});
}

// The poll loop and a result batch check the heartbeat before they take, but the worker can be stopped
// between that check and the store's answer, for longer than the others wait before they find it dead:
// they would take over the jobs it took on resuming (charging each an attempt) while it starts them. So
// the answer is looked at too: a take answered once the heartbeat is stale, or after the heartbeat thread
// woke from such a stop and stamped first, gives its jobs back, uncounted and at their own scheduled time,
// and the poll loop takes them again once the worker is alive. A take that was only slow (a big payload, a
// busy store) kept the worker alive throughout, its heartbeat stamped by its own thread: its jobs run.
// A taken job back to the store; one the store did not answer is kept to be written again. True once it
// went back (false too for one another worker has taken over meanwhile).
bool give_back_or_keep(SchedulerState& state, JobHandBack back) {
    auto r = give_back(state, back);
    if (!r) keep_unreturned(state, std::move(back), 0, r.error());
    return r && *r;
}

// The worker's stop was asked while the take was in flight (stop_taking does not wait for it): what it took
// goes back, uncounted and at its own scheduled time, and nothing of it is sent to the stopping pool. True
// when the stop was asked.
bool taken_during_stop(SchedulerState& state, const std::vector<Job>& jobs, const BatchEpochs& epochs, std::int64_t now) {
    if (!taking_stopped(state)) return false;
    if (state.lose_stopped_takes) {
        note_unanswered_take(state, now);
        return true;
    }
    for (const auto& job : jobs) {
        if (give_back_or_keep(state, {job.id, job.scheduled_at, take_fence(state, job, batch_epoch(epochs, job.id))}))
            LOG_INFO(log::kPoller, "job {} handed back to the store: the worker's stop was asked while it was being taken",
                     job.id);
    }
    return true;
}

// A job this worker gave back for such a take before, taken again in one held up as long, is no longer given
// back: the take that holds the heartbeat up is its own (its payload rewritten under the store's write lock,
// which the heartbeat's stamp waits for), and would go round for ever, at its place ahead of the jobs
// behind it. It is kept under its claim instead, which its dispatch reads (claim_still_held): taken over
// meanwhile, it starts nothing here; still this worker's, it runs with its whole time limit from there.
// True when every job of the take went back.
bool held_up_while_taking(SchedulerState& state, HeartbeatMark mark, std::vector<Job>& jobs,
                          const BatchEpochs& epochs) {
    if (!held_up_since(state, mark, std::chrono::steady_clock::now())) return false;
    std::erase_if(jobs, [&](const Job& job) {
        if (note_given_back(state.given_back, job.id, job.retry_count, GivenBackFor::HeldUpInTake)) {
            LOG_WARN(log::kPoller,
                     "job {} kept, its claim to be read as it is dispatched: this worker was held up while taking it "
                     "again, as long as its own take lasts",
                     job.id);
            return false;
        }
        if (give_back_or_keep(state, {job.id, job.scheduled_at, take_fence(state, job, batch_epoch(epochs, job.id))}))
            LOG_WARN(log::kPoller,
                     "job {} handed back to the store: this worker was held up while taking it, long enough for the "
                     "others to find it dead",
                     job.id);
        return true;
    });
    return jobs.empty();
}

}  // namespace

void keep_hand_back(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch, std::int64_t at,
                    const QueueError& error) {
    keep_unreturned(state, {job.id, at, take_fence(state, job, epoch)}, 0, error);
}

void hand_back(SchedulerState& state, const Job& job, std::optional<std::uint64_t> epoch, std::int64_t now) {
    LOG_WARN(log::kPoller, "handing job {} back to the store after a failed poll tick", job.id);
    const std::int64_t at = jittered(now, kClaimRollbackBaseMs, kClaimRollbackSpread);
    (void)give_back_or_keep(state, {job.id, at, take_fence(state, job, epoch)});
}

namespace {

// Taken again by this worker since (the job was put back meanwhile, by its recovery or this worker's):
// a dispatch of it is in flight, or one of this very attempt has finished and its outcome is on its way.
// The kept fence may name no epoch and so would hold against that dispatch's claim. (An earlier
// attempt's finished record says nothing of this take.)
bool dispatched_since(SchedulerState& state, const JobHandBack& back) {
    if (in_flight_now(state, back.job_id)) return true;
    const auto entry = find_in_flight(state, back.job_id);
    return entry && back.fence.attempt >= 0 && entry->attempt == static_cast<std::uint32_t>(back.fence.attempt);
}

// The kept hand-backs due by `due_by`, taken out of the list.
std::vector<UnreturnedTake> take_due(SchedulerState& state, std::chrono::steady_clock::time_point due_by) {
    std::vector<UnreturnedTake> due;
    std::lock_guard lock(state.unreturned_mutex);
    auto keep = std::stable_partition(state.unreturned.begin(), state.unreturned.end(),
                                      [&](const UnreturnedTake& u) { return u.due > due_by; });
    std::move(keep, state.unreturned.end(), std::back_inserter(due));
    state.unreturned.erase(keep, state.unreturned.end());
    return due;
}

void write_kept(SchedulerState& state, std::vector<UnreturnedTake> due) {
    if (due.empty()) return;
    if (state.id_lost.load()) {
        // The claims under the id are another process's now: a fence naming the id would hold against them.
        for (const auto& u : due)
            LOG_WARN(log::kPoller, "job {} not handed back: this worker lost its id to another process", u.back.job_id);
        return;
    }
    // Under the tick gate: no tick is between a claim of one of these jobs and its dispatch's record.
    std::lock_guard gate(state.ticks.mutex);
    for (auto& u : due) {
        if (dispatched_since(state, u.back)) continue;
        auto r = give_back(state, u.back);
        if (!r) {
            keep_unreturned(state, std::move(u.back), u.failures, r.error());
            continue;
        }
        if (*r) LOG_INFO(log::kPoller, "handed job {} back to the store after {} failed attempt(s)", u.back.job_id, u.failures);
    }
}

}  // namespace

void retry_hand_backs(SchedulerState& state) { retry_hand_backs(state, std::chrono::steady_clock::now()); }

void retry_hand_backs(SchedulerState& state, std::chrono::steady_clock::time_point due_by) {
    if (!hand_backs_kept(state)) return;
    write_kept(state, take_due(state, due_by));
}

bool hand_backs_kept(SchedulerState& state) {
    std::lock_guard lock(state.unreturned_mutex);
    return !state.unreturned.empty();
}

std::size_t leave_kept_hand_backs(SchedulerState& state, std::string_view why) {
    std::lock_guard lock(state.unreturned_mutex);
    for (const auto& u : state.unreturned)
        LOG_WARN(log::kPoller, "job {} not handed back before the worker stopped: {}; it is left to the store's recovery",
                 u.back.job_id, why);
    const std::size_t left = state.unreturned.size();
    state.unreturned.clear();
    return left;
}

std::optional<std::int64_t> kept_hand_back_at(SchedulerState& state, const std::string& job_id) {
    std::lock_guard lock(state.unreturned_mutex);
    for (const auto& u : state.unreturned)
        if (u.back.job_id == job_id) return u.back.scheduled_at;
    return std::nullopt;
}

void forget_kept_hand_backs(SchedulerState& state, const std::string& job_id) {
    std::lock_guard lock(state.unreturned_mutex);
    std::erase_if(state.unreturned, [&](const UnreturnedTake& u) { return u.back.job_id == job_id; });
}

namespace {

constexpr std::size_t kDeferredPerWrite = 16;

void hand_back_deferred(SchedulerState& state, const std::vector<JobHandBack>& deferred) {
    if (deferred.empty()) return;
    auto back = state.storage.hand_back_jobs(deferred, state.namespace_);
    if (back) {
        for (std::size_t i = 0; i < deferred.size() && i < back->size(); ++i)
            if (!(*back)[i]) log_taken_over(deferred[i].job_id);
        return;
    }
    LOG_WARN(log::kPoller, "could not hand {} deferred jobs back to the store in one write, trying each: {}",
             deferred.size(), back.error().message());
    for (const auto& job : deferred) (void)give_back_or_keep(state, job);
}

}  // namespace

std::vector<std::string> refresh_paused_cache(SchedulerState& state) {
    std::lock_guard lock(state.paused_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (paused_cache_stale(state.paused, now)) {
        auto paused = state.storage.list_paused_queues();
        state.paused.names.clear();
        if (paused) state.paused.names.insert(paused->begin(), paused->end());
        state.paused.refreshed_at = now;
    }
    return active_queues(state.queues, state.paused.names);
}

namespace {

// Marks the tick's takes in progress for the worker's own recovery (SchedulerState::take_began_ms). Ticks
// take one at a time, under the tick gate.
class TakeInProgress {
public:
    explicit TakeInProgress(SchedulerState& state) : state_(state) {
        state_.take_began_ms.store(now_ms(), std::memory_order_release);
    }
    ~TakeInProgress() { state_.take_began_ms.store(0, std::memory_order_release); }
    TakeInProgress(const TakeInProgress&) = delete;
    TakeInProgress& operator=(const TakeInProgress&) = delete;

private:
    SchedulerState& state_;
};

}  // namespace

// A tick that took due jobs only to defer or shed them on their rate limit or breaker still counts as
// one that found work: the jobs behind them may well be admitted, and ending the turn there would make
// every waiting job cost the others a poll interval instead of its own store round trips. It ends, as
// each such job goes back to the store with a later time, once no due job is left.
// A take whose every job was deferred left the pool's room as it was, so the tick takes again at once,
// until it takes a job it can start or nothing, or holds kDeferredPerWrite deferred jobs; then they all
// go back in one write. A deferred job thus costs the worker its take and a share of that write, not a
// write of its own; it is held, taken, for the tick's few takes.
bool poll_tick(SchedulerState& state, WorkerSender& sender) {
    const auto queues = refresh_paused_cache(state);
    if (queues.empty()) return false;
    std::vector<JobHandBack> deferred;
    bool found = false;
    TakeInProgress taking(state);
    for (;;) {
        // A stop asked during the tick: no further take begins.
        if (taking_stopped(state)) break;
        const std::int64_t now = now_ms();
        const std::size_t before = deferred.size();
        std::size_t taken = 0;
        const std::uint64_t lost = LostAnswers::seen();
        const bool more = state.config.batch_size < 2 ? tick_single(state, sender, now, queues, deferred, taken)
                                                      : tick_batch(state, sender, now, queues, deferred, taken);
        // A store call of the tick lost its answer (given up at the stop, or its connection failed): the take
        // may have moved jobs that no dispatch holds, with this `now` as their started_at.
        if (LostAnswers::seen() != lost) note_unanswered_take(state, now);
        found = found || more;
        if (!more || taken == 0 || deferred.size() - before < taken || deferred.size() >= kDeferredPerWrite) break;
    }
    hand_back_deferred(state, deferred);
    return found;
}

Result<bool> claim_and_dispatch(SchedulerState& state, const Job& job, std::int64_t now, TickCounts& counts,
                                WorkerSender& sender) {
    bool settled = false;
    return claim_and_dispatch_to(state, job, now, counts, sender, settled);
}

namespace {

Status defer_job(SchedulerState& state, TickCounts& counts, const Job& job, std::optional<std::uint64_t> epoch,
                 std::int64_t at) {
    if (counts.deferred) {
        counts.deferred->push_back(JobHandBack{job.id, at, take_fence(state, job, epoch)});
        return {};
    }
    if (auto r = release_and_reschedule(state, job, epoch, at); !r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<bool> claim_and_dispatch_to(SchedulerState& state, const Job& job, std::int64_t now, TickCounts& counts,
                                   WorkerSender& sender, bool& settled) {
    auto verdict = rate_limit_decision(state, job);
    if (!verdict) return std::unexpected(std::move(verdict.error()));

    if (std::holds_alternative<RateLimitDecision::Allowed>(verdict->kind)) {
        state.claim_hold.hold(job.id);
        // Written only while the job is still Running under this take: the take and the claim are two
        // transactions, and a worker stopped between them past the others' grace finds the job recovered
        // (Pending again, or taken anew); a claim written then would outlive the attempt it names.
        auto claim = state.storage.claim_taken(job, state.owner);
        if (!claim) {
            LOG_WARN(log::kPoller, "claim error for job {}; rolling back to Pending: {}", job.id,
                     claim.error().message());
            release_tick_count(counts, job.task_name, job.queue);
            if (auto r = release_and_reschedule(state, job, std::nullopt,
                                                jittered(now, kClaimRollbackBaseMs, kClaimRollbackSpread));
                !r)
                return std::unexpected(std::move(r.error()));
            return false;
        }
        if (!*claim) {
            LOG_INFO(log::kPoller, "job {} not claimed: its take was recovered meanwhile, or another claim holds it",
                     job.id);
            return false;
        }
        counts.answered_at = now_ms();
        return dispatch(state, job, now, claim_epoch(**claim), counts, sender);
    }
    if (const auto* shed = std::get_if<RateLimitDecision::Shed>(&verdict->kind)) {
        release_tick_count(counts, job.task_name, job.queue);
        auto moved = shed_over_rate(state, job, std::nullopt, shed->message);
        if (moved) settled = true;
        return moved;
    }
    const auto& later = std::get<RateLimitDecision::Reschedule>(verdict->kind);
    const std::int64_t delay = deferral_with_jitter(later.retry_after_ms, random_u64());
    KESTRO_TRY(defer_job(state, counts, job, std::nullopt, saturating_add(now, delay)));
    release_tick_count(counts, job.task_name, job.queue);
    settled = true;
    return false;
}

}  // namespace

Result<bool> dispatch(SchedulerState& state, const Job& job, std::int64_t now, std::uint64_t epoch,
                      TickCounts& counts, WorkerSender& sender) {
    return dispatch_to(state, job, now, epoch, counts, sender, nullptr);
}

namespace {

// How long ago the store wrote the job's claim time: its take (and claim), the worker's cost. None (0) where
// the heartbeat lapsed since (the worker may have been found dead meanwhile): the start check must then see
// the claim's own time, and read the claim before the job starts. A job kept under its claim had its claim
// read as it was dispatched (claim_still_held): the hold is the worker's too.
std::int64_t take_length(const SchedulerState& state, const Job& job, std::int64_t now, bool claim_read) {
    if (!job.started_at || *job.started_at >= now || (!claim_read && lapsed_since(state, *job.started_at))) return 0;
    return now - *job.started_at;
}

// A job kept under its claim after its takes held the worker up twice (held_up_while_taking) may have been
// taken over meanwhile: before it is dispatched the worker stamps itself alive (others take over no job of
// a live worker from then on) and reads the claim. False, the job dropped, when another attempt holds it now;
// a claim that cannot be read counts as current, as at a start check (the fence keeps its outcome out).
bool claim_still_held(SchedulerState& state, const Job& job, std::uint64_t epoch) {
    if (!heartbeat_fresh(state, std::chrono::steady_clock::now())) (void)stamp_heartbeat(state);
    auto stale = state.storage.check_fence(job.id, state.owner, job.retry_count, static_cast<std::int64_t>(epoch),
                                           state.namespace_);
    if (!stale) {
        LOG_WARN(log::kPoller, "could not check the claim of job {} before dispatching it: {}", job.id,
                 stale.error().message());
        return true;
    }
    if (!*stale) return true;
    LOG_WARN(log::kPoller,
             "not dispatching job {} (attempt {}): it was kept under its claim, and that claim no longer holds "
             "(another attempt holds the job now)",
             job.id, job.retry_count);
    return false;
}

// dispatch, or, with an outbox, the job recorded in flight and kept there for one send with the rest.
Result<bool> dispatch_to(SchedulerState& state, const Job& job, std::int64_t now, std::uint64_t epoch,
                         TickCounts& counts, WorkerSender& sender, std::vector<Job>* outbox) {
    bool over = false;
    if (auto qc = state.queue_configs.find(job.queue); qc != state.queue_configs.end() && qc->second.max_concurrent) {
        auto it = counts.queue_running.find(job.queue);
        if (it == counts.queue_running.end()) {
            auto running = state.storage.count_running_by_queue(job.queue, state.namespace_);
            if (!running) return std::unexpected(std::move(running.error()));
            it = counts.queue_running.emplace(job.queue, *running).first;
        }
        over = it->second > *qc->second.max_concurrent;
    }
    const auto tc = state.task_configs.find(job.task_name);
    const TaskConfig* task = tc == state.task_configs.end() ? nullptr : &tc->second;
    if (!over && task && task->max_concurrent) {
        auto it = counts.task_running.find(job.task_name);
        if (it == counts.task_running.end()) {
            auto running = state.storage.count_running_by_task(job.task_name, state.namespace_);
            if (!running) return std::unexpected(std::move(running.error()));
            it = counts.task_running.emplace(job.task_name, *running).first;
        }
        over = it->second > *task->max_concurrent;
    }
    if (!over && task && task->max_in_flight_per_task)
        over = task_in_flight(state, job.task_name) >= *task->max_in_flight_per_task;

    if (over) {
        release_tick_count(counts, job.task_name, job.queue);
        if (auto r = release_and_reschedule(state, job, epoch, jittered(now, kLimitRescheduleBaseMs, kLimitRescheduleSpread));
            !r)
            return std::unexpected(std::move(r.error()));
        return false;
    }

    // The job is in the worker's hands whole only now: the take's time (a big payload, a slow or distant
    // store, a loaded machine) is the worker's, and its time limit counts from here. A take that answered
    // past the deadline the store wrote runs all the same, with its whole limit for its body; so does one
    // kept under its claim, however long its takes held the worker up.
    const bool kept = forget_given_back(state.given_back, job.id, job.retry_count);
    if (kept && !claim_still_held(state, job, epoch)) {
        release_tick_count(counts, job.task_name, job.queue);
        return false;
    }
    Job held = job;
    const std::int64_t take_ms =
        take_length(state, job, counts.answered_at != 0 ? counts.answered_at : now_ms(), kept);
    if (take_ms > 0) held.started_at = saturating_add(*job.started_at, take_ms);
    record_in_flight(state, job.id, job.task_name, static_cast<std::uint32_t>(std::max(job.retry_count, 0)), epoch,
                     take_ms);
    if (outbox) {
        outbox->push_back(std::move(held));
        return true;
    }
    auto sent = sender.try_send(std::move(held));
    if (sent) return true;
    if (sent.error().reason == SendError::Closed)
        LOG_WARN(log::kPoller, "worker channel closed; rescheduling job {} (worker pool shutting down)", job.id);
    else
        LOG_WARN(log::kPoller, "worker channel full; rescheduling job {} (worker pool is behind)", job.id);
    forget_in_flight(state, job.id);
    release_tick_count(counts, job.task_name, job.queue);
    if (auto r = release_and_reschedule(state, job, epoch, jittered(now, kChannelRescheduleBaseMs, kChannelRescheduleSpread));
        !r)
        return std::unexpected(std::move(r.error()));
    return false;
}

}  // namespace

}  // namespace kestro::scheduler
