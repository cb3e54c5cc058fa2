#include "core/scheduler/result_handler.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/scheduler/breaker_store.hpp"
#include "core/scheduler/retry_policy.hpp"
#include "core/storage/storage.hpp"
#include "core/util/log.hpp"
#include "core/util/lost_answer.hpp"

namespace kestro::result_handler {

namespace {

using scheduler::SchedulerState;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = log::kResultHandler;

std::int64_t signed_ns(std::uint64_t ns) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max()));
}

std::string queue_of(const std::optional<Job>& job) { return job ? job->queue : std::string(); }

bool is_stale(const QueueError& e) { return e.is<QueueError::ExecutionClaimLost>(); }

ResultOutcome superseded(const std::string& job_id, std::int32_t attempt) {
    LOG_ERROR(kLog, "dropping superseded result for job {} from attempt {}: the job is proceeding under another claim",
              job_id, attempt);
    return ResultOutcome{ResultOutcome::Superseded{job_id}};
}

// One try of an outcome's write: the tries that failed before it, whether one of them lost its answer (the
// store may have applied it), and this thread's count of lost answers as it began (LostAnswers).
struct Try {
    std::uint32_t failures = 0;
    bool answer_lost = false;
    std::uint64_t lost_mark = LostAnswers::seen();
};

// The fence found the write stale. After a try whose answer was lost, a job that stands as this outcome
// leaves it (`written`) moved on by that try's own write: while this worker holds the claim, nothing else
// ends the attempt. `landed` reports it as the outcome. Otherwise another claim holds the job, and the
// outcome is dropped.
template <class Written, class Landed>
Result<ResultOutcome> stale(SchedulerState& state, const Try& t, const std::string& job_id, std::int32_t attempt,
                            Written&& written, Landed&& landed) {
    if (t.answer_lost) {
        auto job = state.storage.get_job(job_id, state.namespace_);
        if (!job) return std::unexpected(std::move(job.error()));
        if (*job && written(**job)) {
            LOG_INFO(kLog, "the outcome of job {} (attempt {}) had been stored by a write whose answer was lost",
                     job_id, attempt);
            return landed();
        }
    }
    return superseded(job_id, attempt);
}

// The store write of `result` failed (not as stale): keep it to be applied again, and report the error.
// While the store is away every outcome fails at every try: the failures are logged as one run
// (StoreOutage), as it begins, thinly while it lasts and once as the store answers (outcome_answered).
std::unexpected<QueueError> keep_unapplied(SchedulerState& state, const JobResult& result, const EndingFence& fence,
                                           const Try& t, QueueError error) {
    const std::uint32_t failures = t.failures;
    const auto delay = scheduler::kept_write_delay(failures);
    const bool answer_lost = t.answer_lost || LostAnswers::seen() != t.lost_mark;
    std::size_t kept = 0;
    {
        std::lock_guard lock(state.unapplied_mutex);
        state.unapplied.push_back({result, fence, failures + 1, Clock::now() + delay, answer_lost});
        kept = state.unapplied.size();
    }
    const auto report = scheduler::note_failed(state.outcome_outage);
    if (!report)
        LOG_DEBUG(kLog, "could not store the outcome of job {} (attempt {}); trying again in {}ms: {}", result.job_id(),
                  fence.attempt, delay.count(), error.message());
    else if (report->kind == scheduler::OutageReport::Kind::Began)
        LOG_ERROR(kLog,
                  "could not store the outcome of job {} (attempt {}): {} (the store failed an outcome write; {} "
                  "outcome{} kept, each written again with a growing back-off)",
                  result.job_id(), fence.attempt, error.message(), kept, kept == 1 ? "" : "s");
    else
        LOG_WARN(kLog,
                 "could not store the outcome of job {} (attempt {}): {} (the store has failed {} outcome writes over "
                 "{:.1f}s, {} since the last report; {} outcome{} kept)",
                 result.job_id(), fence.attempt, error.message(), report->failures, report->seconds,
                 report->unreported, kept, kept == 1 ? "" : "s");
    return std::unexpected(std::move(error));
}

// An outcome write the store answered (it landed, or the fence found it stale): ends a run of failed ones.
void outcome_answered(SchedulerState& state) {
    const auto report = scheduler::note_answered(state.outcome_outage);
    if (!report) return;
    std::size_t kept = 0;
    {
        std::lock_guard lock(state.unapplied_mutex);
        kept = state.unapplied.size();
    }
    LOG_INFO(kLog, "the store answers again: outcome writes resumed after {} failed write{} over {:.1f}s ({} outcome{} "
             "still kept, each written as its back-off runs out)",
             report->failures, report->failures == 1 ? "" : "s", report->seconds, kept, kept == 1 ? "" : "s");
}

void record_breaker_success(SchedulerState& state, const std::string& task_name) {
    if (auto r = circuit_breaker::record_success(state.storage, task_name); !r)
        LOG_ERROR(kLog, "circuit breaker error for {}: {}", task_name, r.error().message());
}

Result<ResultOutcome> apply_success(SchedulerState& state, const JobResult& result, const EndingFence& fence,
                                    const Try& t) {
    const auto& s = std::get<JobResult::Success>(result.kind);
    const auto landed = [&]() -> Result<ResultOutcome> {
        // complete_job removed the claim with the job, in its own transaction.
        if (auto r = state.storage.record_metric(s.task_name, s.job_id, signed_ns(s.wall_time_ns), std::nullopt, true,
                                                 state.namespace_);
            !r)
            LOG_ERROR(kLog, "failed to record metric for job {}: {}", s.job_id, r.error().message());
        record_breaker_success(state, s.task_name);
        return ResultOutcome{ResultOutcome::Completed{s.job_id, s.task_name, s.wall_time_ns}};
    };
    if (auto done = state.storage.complete_job(s.job_id, s.result, fence, state.namespace_); !done) {
        if (!is_stale(done.error())) return keep_unapplied(state, result, fence, t, std::move(done.error()));
        outcome_answered(state);
        return stale(state, t, s.job_id, fence.attempt, [](const Job& j) { return j.status == JobStatus::Complete; },
                     landed);
    }
    outcome_answered(state);
    return landed();
}

Result<ResultOutcome> apply_cancelled(SchedulerState& state, const JobResult& result, const EndingFence& fence,
                                      const Try& t) {
    const auto& c = std::get<JobResult::Cancelled>(result.kind);
    const auto landed = [&]() -> Result<ResultOutcome> {
        if (auto r = state.storage.record_metric(c.task_name, c.job_id, signed_ns(c.wall_time_ns), std::nullopt, false,
                                                 state.namespace_);
            !r)
            LOG_ERROR(kLog, "failed to record metric for cancelled job {}: {}", c.job_id, r.error().message());
        auto job = state.storage.get_job(c.job_id, state.namespace_);
        if (!job) return std::unexpected(std::move(job.error()));
        return ResultOutcome{ResultOutcome::Cancelled{c.job_id, c.task_name, queue_of(*job), c.wall_time_ns}};
    };
    if (auto r = state.storage.mark_cancelled(c.job_id, fence, state.namespace_); !r) {
        if (!is_stale(r.error())) return keep_unapplied(state, result, fence, t, std::move(r.error()));
        outcome_answered(state);
        return stale(state, t, c.job_id, fence.attempt, [](const Job& j) { return j.status == JobStatus::Cancelled; },
                     landed);
    }
    outcome_answered(state);
    return landed();
}

// The failure's bookkeeping, once its job-moving write has landed: it never decides the outcome.
void record_failure(SchedulerState& state, const JobResult::Failure& f) {
    if (auto r = state.storage.record_job_error(f.job_id, f.retry_count, f.error, state.namespace_); !r)
        LOG_ERROR(kLog, "failed to record error for job {}: {}", f.job_id, r.error().message());
    if (auto r = state.storage.record_metric(f.task_name, f.job_id, signed_ns(f.wall_time_ns), std::nullopt, false,
                                             state.namespace_);
        !r)
        LOG_ERROR(kLog, "failed to record metric for job {}: {}", f.job_id, r.error().message());
    if (auto r = circuit_breaker::record_failure(state.storage, f.task_name); !r)
        LOG_ERROR(kLog, "circuit breaker error for {}: {}", f.task_name, r.error().message());
}

Result<ResultOutcome> apply_failure(SchedulerState& state, const JobResult& result, const EndingFence& fence,
                                    const Try& t) {
    const auto& f = std::get<JobResult::Failure>(result.kind);
    auto job = state.storage.get_job(f.job_id, state.namespace_);
    if (!job) return keep_unapplied(state, result, fence, t, std::move(job.error()));
    const std::string queue = queue_of(*job);

    // The write that moves the job; the outcome to report once it landed.
    auto settle = [&](Status written, ResultOutcome outcome) -> Result<ResultOutcome> {
        const auto landed = [&]() -> Result<ResultOutcome> {
            record_failure(state, f);
            return outcome;
        };
        // Dead with this error, or gone on to its next attempt.
        const bool dead = std::holds_alternative<ResultOutcome::Dead>(outcome.kind);
        const auto stands = [&](const Job& j) {
            return dead ? j.status == JobStatus::Dead && j.error == f.error : j.retry_count > fence.attempt;
        };
        if (!written) {
            if (!is_stale(written.error())) return keep_unapplied(state, result, fence, t, std::move(written.error()));
            outcome_answered(state);
            return stale(state, t, f.job_id, fence.attempt, stands, landed);
        }
        outcome_answered(state);
        return landed();
    };
    auto dead = [&](std::optional<std::string_view> marker) {
        return settle(dead_letter(state, f.error, f.job_id, *job, marker, fence),
                      ResultOutcome{ResultOutcome::Dead{f.job_id, f.task_name, queue, f.error, f.wall_time_ns, f.timed_out}});
    };

    if (!f.should_retry || f.retry_count >= f.max_retries) return dead(std::nullopt);

    const auto tc = state.task_configs.find(f.task_name);
    const scheduler::TaskConfig* task = tc == state.task_configs.end() ? nullptr : &tc->second;
    if (task && task->retry_budget) {
        auto granted = state.storage.acquire_rate_limit_token(scheduler::retry_budget_key(state.namespace_, f.task_name),
                                                              task->retry_budget->capacity,
                                                              task->retry_budget->refill_per_sec);
        if (!granted) {
            // A failing budget never blocks a retry.
            LOG_ERROR(log::kScheduler, "retry budget check failed for {}: {}", f.task_name,
                      granted.error().message());
        } else if (!*granted) {
            LOG_WARN(kLog, "retry budget exhausted for {}; dead-lettering {}", f.task_name, f.job_id);
            return dead(scheduler::kRetryBudgetExhaustedMarker);
        }
    }
    const std::int64_t retry_at = scheduler::RetryPolicy::of(task).next_retry_at(f.retry_count);
    return settle(
        state.storage.retry_job(f.job_id, retry_at, fence, state.namespace_),
        ResultOutcome{ResultOutcome::Retrying{f.job_id, f.task_name, queue, f.error, f.retry_count, f.wall_time_ns,
                                              f.timed_out}});
}

Result<ResultOutcome> apply(SchedulerState& state, const JobResult& result, const EndingFence& fence, const Try& t) {
    if (std::holds_alternative<JobResult::Success>(result.kind)) return apply_success(state, result, fence, t);
    if (std::holds_alternative<JobResult::Cancelled>(result.kind)) return apply_cancelled(state, result, fence, t);
    return apply_failure(state, result, fence, t);
}

Result<ResultOutcome> handle_slept(SchedulerState& state, const JobResult::Slept& s) {
    // The sleep commit already put the job back to Pending and dropped its claim: only its own slot is
    // freed (a newer dispatch of the job keeps its entry).
    scheduler::take_dispatch(state, s.job_id, s.attempt, s.epoch);
    auto job = state.storage.get_job(s.job_id, state.namespace_);
    if (!job) return std::unexpected(std::move(job.error()));
    return ResultOutcome{ResultOutcome::Slept{s.job_id, s.task_name, queue_of(*job), s.wake_at, s.wall_time_ns}};
}

}  // namespace

std::optional<EndingFence> check_fence(SchedulerState& state, const JobResult& result) {
    const std::string& job_id = result.job_id();
    const auto attempt = result.attempt();
    const auto epoch = result.epoch();
    auto match = scheduler::take_dispatch(state, job_id, attempt, epoch);
    using Kind = scheduler::DispatchMatch::Kind;
    switch (match.kind) {
        case Kind::Current:
        case Kind::Finished: {
            const auto& entry = *match.entry;
            return EndingFence{attempt.value_or(static_cast<std::int32_t>(entry.attempt)), entry.owner,
                               static_cast<std::int64_t>(epoch.value_or(entry.epoch))};
        }
        case Kind::Superseded:
            superseded(job_id, attempt.value_or(-1));
            return std::nullopt;
        case Kind::Unknown:
            break;
    }
    // Not dispatched here (another worker's job, ended by this worker's maintenance): the store still
    // checks that the job is Running at this attempt.
    if (!attempt) {
        LOG_ERROR(kLog, "dropping result for job {}: it names no attempt and no dispatch of it is known here",
                  job_id);
        return std::nullopt;
    }
    EndingFence fence{*attempt, std::nullopt, std::nullopt};
    if (epoch) fence.epoch = static_cast<std::int64_t>(*epoch);
    return fence;
}

Status dead_letter(SchedulerState& state, const std::string& error, const std::string& job_id,
                   const std::optional<Job>& job, std::optional<std::string_view> marker, const EndingFence& fence) {
    if (job) {
        std::optional<std::string> marker_text;
        if (marker) marker_text.emplace(*marker);
        return state.storage.move_to_dead_letter(*job, error, marker_text, false, fence);
    }
    LOG_WARN(kLog, "job {} disappeared before DLQ move", job_id);
    if (auto r = state.storage.clear_execution_claim(job_id, state.namespace_); !r)
        LOG_ERROR(kLog, "failed to clear the claim of vanished job {}: {}", job_id, r.error().message());
    return {};
}

Result<ResultOutcome> finish_success(SchedulerState& state, const JobResult::Success& s, const EndingFence& fence) {
    return apply_success(state, JobResult{s}, fence, Try{});
}

Result<ResultOutcome> handle_result(SchedulerState& state, const JobResult& result) {
    if (const auto* slept = std::get_if<JobResult::Slept>(&result.kind)) return handle_slept(state, *slept);
    auto fence = check_fence(state, result);
    if (!fence) return ResultOutcome{ResultOutcome::Superseded{result.job_id()}};
    return apply(state, result, *fence, Try{});
}

void retry_unapplied(SchedulerState& state) { retry_unapplied(state, Clock::now()); }

bool outcomes_kept(SchedulerState& state) {
    std::lock_guard lock(state.unapplied_mutex);
    return !state.unapplied.empty();
}

std::size_t leave_unapplied(SchedulerState& state, std::string_view why) {
    std::lock_guard lock(state.unapplied_mutex);
    for (const auto& u : state.unapplied)
        LOG_WARN(kLog,
                 "the outcome of job {} (attempt {}) was not stored before the worker stopped: {}; the job stays "
                 "claimed, and the store's recovery fails it as its worker's died",
                 u.result.job_id(), u.fence.attempt, why);
    const std::size_t left = state.unapplied.size();
    state.unapplied.clear();
    return left;
}

void retry_unapplied(SchedulerState& state, Clock::time_point due_by) {
    std::vector<scheduler::UnappliedOutcome> due;
    {
        std::lock_guard lock(state.unapplied_mutex);
        if (state.unapplied.empty()) return;
        auto keep = std::stable_partition(state.unapplied.begin(), state.unapplied.end(),
                                          [&](const auto& u) { return u.due > due_by; });
        std::move(keep, state.unapplied.end(), std::back_inserter(due));
        state.unapplied.erase(keep, state.unapplied.end());
    }
    for (auto& u : due) {
        auto applied = apply(state, u.result, u.fence, Try{.failures = u.failures, .answer_lost = u.answer_lost});
        // The run of failures is reported as a whole (outcome_answered), not outcome by outcome.
        if (applied && !std::holds_alternative<ResultOutcome::Superseded>(applied->kind))
            LOG_DEBUG(kLog, "stored the outcome of job {} after {} failed attempt(s)", u.result.job_id(), u.failures);
        // Its first try was reported as an error, which raises nothing: this is the outcome's one event.
        report_applied(state, applied);
    }
}

std::vector<ResultOutcome> cancelled_dependents(SchedulerState& state, const ResultOutcome& ended) {
    const std::string* root = nullptr;
    if (const auto* d = std::get_if<ResultOutcome::Dead>(&ended.kind)) root = &d->job_id;
    else if (const auto* c = std::get_if<ResultOutcome::Cancelled>(&ended.kind)) root = &c->job_id;
    if (!root) return {};
    // The store's cascade names the job whose ending started it; a dependent cancelled earlier by
    // another ending carries that one's id and was reported with it.
    const std::string failed = fmt::format("dependency failed: {}", *root);
    const std::string cancelled = fmt::format("dependency cancelled: {}", *root);
    std::vector<ResultOutcome> out;
    std::vector<std::string> walk{*root};
    std::unordered_set<std::string> seen{*root};
    for (std::size_t i = 0; i < walk.size(); ++i) {
        auto dependents = state.storage.get_dependents(walk[i], state.namespace_);
        if (!dependents) {
            LOG_WARN(kLog, "could not read the dependents of job {} for their events: {}", walk[i],
                     dependents.error().message());
            break;
        }
        for (auto& id : *dependents) {
            if (!seen.insert(id).second) continue;
            auto job = state.storage.get_job(id, state.namespace_);
            if (!job) {
                LOG_WARN(kLog, "could not read dependent job {} for its event: {}", id, job.error().message());
                continue;
            }
            if (*job && (*job)->status == JobStatus::Cancelled && ((*job)->error == failed || (*job)->error == cancelled))
                out.push_back(ResultOutcome{ResultOutcome::Cancelled{id, (*job)->task_name, (*job)->queue, 0}});
            walk.push_back(std::move(id));
        }
    }
    return out;
}

void report_applied(SchedulerState& state, const Result<ResultOutcome>& applied) {
    if (!applied) return;
    std::vector<ResultOutcome> events{*applied};
    auto dependents = cancelled_dependents(state, *applied);
    events.insert(events.end(), std::make_move_iterator(dependents.begin()), std::make_move_iterator(dependents.end()));
    scheduler::report_ended(state, std::move(events));
}

void report_shed(SchedulerState& state, const Job& job, std::string error) {
    report_applied(state, ResultOutcome{ResultOutcome::Dead{job.id, job.task_name, job.queue, std::move(error), 0, false}});
}

std::vector<Result<ResultOutcome>> handle_results(SchedulerState& state, std::vector<JobResult> results) {
    scheduler::WakeBatch wake(state);
    retry_unapplied(state);
    std::vector<std::optional<Result<ResultOutcome>>> slots(results.size());
    std::vector<std::size_t> batch;  // indexes of the successes to complete together
    std::vector<BatchCompletion> items;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto* success = std::get_if<JobResult::Success>(&results[i].kind);
        if (!success) {
            slots[i] = handle_result(state, results[i]);
        } else if (auto fence = check_fence(state, results[i]); !fence) {
            slots[i] = ResultOutcome{ResultOutcome::Superseded{success->job_id}};
        } else {
            batch.push_back(i);
            items.push_back(
                BatchCompletion{success->job_id, success->task_name, success->result, signed_ns(success->wall_time_ns), fence});
        }
    }
    // The slots these outcomes freed are refilled before the outcomes are stored.
    wake.refill_first();
    if (!batch.empty()) {
        const std::uint64_t lost_mark = LostAnswers::seen();
        auto done = state.storage.complete_batch_reading_breakers(items, state.namespace_);
        if (done && state.lose_outcome_answer.load(std::memory_order_relaxed) && state.lose_outcome_answer.exchange(false)) {
            LostAnswers::note();
            done = std::unexpected(QueueError(QueueError::Storage{"the answer was lost (test)"}));
        }
        // The batch's answer lost: its commit may have landed, and each success written again finds its job ended.
        const Try again{.answer_lost = LostAnswers::seen() != lost_mark};
        if (done) outcome_answered(state);
        // The breaker records known as the store holds them, read with the batch where the store did so,
        // or found missing by a success's own read: a success that leaves its task's record unchanged needs
        // no further read. Once one changes it, the task's next successes read the store.
        BreakerReads known;
        if (done && done->breakers) known = std::move(*done->breakers);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const std::size_t i = batch[k];
            const auto& s = std::get<JobResult::Success>(results[i].kind);
            const EndingFence& fence = *items[k].fence;
            if (!done) {
                slots[i] = apply_success(state, results[i], fence, again);
            } else if (!done->completed[k]) {
                slots[i] = superseded(s.job_id, fence.attempt);
            } else {
                auto read = known.find(s.task_name);
                if (read != known.end() && circuit_breaker::success_changes(read->second)) {
                    known.erase(read);
                    read = known.end();
                }
                if (read == known.end()) {
                    auto kept = circuit_breaker::record_success_if_kept(state.storage, s.task_name);
                    if (!kept)
                        LOG_ERROR(kLog, "circuit breaker error for {}: {}", s.task_name, kept.error().message());
                    else if (!*kept)
                        known.emplace(s.task_name, std::nullopt);
                }
                slots[i] = ResultOutcome{ResultOutcome::Completed{s.job_id, s.task_name, s.wall_time_ns}};
            }
        }
        // Said once the per-job writes have been tried: where they failed too the store is away, and the
        // run of failed outcome writes reports it (keep_unapplied) instead of a line per batch.
        if (!done) {
            if (state.outcome_outage.failing.load(std::memory_order_acquire))
                LOG_DEBUG(kLog, "batch complete failed; finalizing successes per job: {}", done.error().message());
            else
                LOG_WARN(kLog, "batch complete failed; finalizing successes per job: {}", done.error().message());
        }
    }
    std::vector<Result<ResultOutcome>> out;
    out.reserve(slots.size());
    std::vector<ResultOutcome> cascaded;
    for (auto& slot : slots) {
        if (!slot) {
            out.push_back(std::unexpected(QueueError(QueueError::Scheduler{"every result yields an outcome"})));
            continue;
        }
        if (*slot) {
            auto dependents = cancelled_dependents(state, **slot);
            cascaded.insert(cascaded.end(), std::make_move_iterator(dependents.begin()),
                            std::make_move_iterator(dependents.end()));
        }
        out.push_back(std::move(*slot));
    }
    scheduler::report_ended(state, std::move(cascaded));
    return out;
}

}  // namespace kestro::result_handler
