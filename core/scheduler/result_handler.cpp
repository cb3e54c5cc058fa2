#include "core/scheduler/result_handler.hpp"

#include <algorithm>
#include <limits>

#include "core/scheduler/breaker_store.hpp"
#include "core/scheduler/retry_policy.hpp"
#include "core/storage/storage.hpp"
#include "core/util/log.hpp"

namespace kestro::result_handler {

namespace {

using scheduler::SchedulerState;

constexpr std::string_view kTarget = log::kResultHandler;

std::int64_t signed_ns(std::uint64_t ns) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max()));
}

std::string queue_of(const std::optional<Job>& job) { return job ? job->queue : std::string(); }

void record_breaker_success(SchedulerState& state, const std::string& task_name) {
    if (auto r = circuit_breaker::record_success(state.storage, task_name); !r)
        LOG_ERROR(kTarget, "circuit breaker error for {}: {}", task_name, r.error().message());
}

Result<ResultOutcome> handle_cancelled(SchedulerState& state, const JobResult::Cancelled& c) {
    if (auto r = state.storage.mark_cancelled(c.job_id, state.namespace_); !r)
        LOG_ERROR(kTarget, "failed to mark job {} as cancelled: {}", c.job_id, r.error().message());
    if (auto r = state.storage.record_metric(c.task_name, c.job_id, signed_ns(c.wall_time_ns), std::nullopt, false,
                                             state.namespace_);
        !r)
        LOG_ERROR(kTarget, "failed to record metric for cancelled job {}: {}", c.job_id, r.error().message());
    auto job = state.storage.get_job(c.job_id, state.namespace_);
    if (!job) return std::unexpected(std::move(job.error()));
    return ResultOutcome{ResultOutcome::Cancelled{c.job_id, c.task_name, queue_of(*job), c.wall_time_ns}};
}

Result<ResultOutcome> handle_failure(SchedulerState& state, const JobResult::Failure& f) {
    if (auto r = state.storage.record_job_error(f.job_id, f.retry_count, f.error, state.namespace_); !r)
        LOG_ERROR(kTarget, "failed to record error for job {}: {}", f.job_id, r.error().message());
    if (auto r = state.storage.record_metric(f.task_name, f.job_id, signed_ns(f.wall_time_ns), std::nullopt, false,
                                             state.namespace_);
        !r)
        LOG_ERROR(kTarget, "failed to record metric for job {}: {}", f.job_id, r.error().message());
    if (auto r = circuit_breaker::record_failure(state.storage, f.task_name); !r)
        LOG_ERROR(kTarget, "circuit breaker error for {}: {}", f.task_name, r.error().message());

    auto job = state.storage.get_job(f.job_id, state.namespace_);
    if (!job) return std::unexpected(std::move(job.error()));
    const std::string queue = queue_of(*job);
    auto dead = [&](std::optional<std::string_view> marker) -> Result<ResultOutcome> {
        KESTRO_TRY(dead_letter(state, f.error, f.job_id, *job, marker));
        return ResultOutcome{ResultOutcome::Dead{f.job_id, f.task_name, queue, f.error, f.wall_time_ns, f.timed_out}};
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
            LOG_ERROR("kestro_core::scheduler", "retry budget check failed for {}: {}", f.task_name,
                      granted.error().message());
        } else if (!*granted) {
            LOG_WARN(kTarget, "retry budget exhausted for {}; dead-lettering {}", f.task_name, f.job_id);
            return dead(scheduler::kRetryBudgetExhaustedMarker);
        }
    }
    const std::int64_t retry_at = scheduler::RetryPolicy::of(task).next_retry_at(f.retry_count);
    KESTRO_TRY(state.storage.retry_job(f.job_id, retry_at, state.namespace_));
    return ResultOutcome{
        ResultOutcome::Retrying{f.job_id, f.task_name, queue, f.error, f.retry_count, f.wall_time_ns, f.timed_out}};
}

Result<ResultOutcome> handle_slept(SchedulerState& state, const JobResult::Slept& s) {
    // The sleep commit already put the job back to Pending and dropped its claim: only the slot is freed.
    scheduler::finish_in_flight(state, s.job_id);
    auto job = state.storage.get_job(s.job_id, state.namespace_);
    if (!job) return std::unexpected(std::move(job.error()));
    return ResultOutcome{ResultOutcome::Slept{s.job_id, s.task_name, queue_of(*job), s.wake_at, s.wall_time_ns}};
}

}  // namespace

bool check_fence(SchedulerState& state, const std::string& job_id) {
    auto entry = scheduler::finish_in_flight(state, job_id);
    if (!entry) entry = scheduler::find_in_flight(state, job_id);
    if (!entry) return true;  // never dispatched here: nothing to check against
    auto superseded = state.storage.check_fence(job_id, entry->owner, static_cast<std::int32_t>(entry->attempt),
                                                static_cast<std::int64_t>(entry->epoch), state.namespace_);
    if (!superseded) {
        LOG_ERROR(kTarget, "could not check the fence for job {}; handling anyway: {}", job_id,
                  superseded.error().message());
        return true;
    }
    if (*superseded) {
        LOG_ERROR(kTarget,
                  "dropping superseded result for job {} from attempt {}: the job is proceeding under another claim",
                  job_id, entry->attempt);
        return false;
    }
    return true;
}

Status dead_letter(SchedulerState& state, const std::string& error, const std::string& job_id,
                   const std::optional<Job>& job, std::optional<std::string_view> marker) {
    if (job) {
        std::optional<std::string> marker_text;
        if (marker) marker_text.emplace(*marker);
        return state.storage.move_to_dead_letter(*job, error, marker_text, false);
    }
    LOG_WARN(kTarget, "job {} disappeared before DLQ move", job_id);
    if (auto r = state.storage.clear_execution_claim(job_id, state.namespace_); !r)
        LOG_ERROR(kTarget, "failed to clear the claim of vanished job {}: {}", job_id, r.error().message());
    return {};
}

Result<ResultOutcome> finish_success(SchedulerState& state, const JobResult::Success& s) {
    KESTRO_TRY(state.storage.complete_job(s.job_id, s.result, state.namespace_));
    if (auto r = state.storage.clear_execution_claim(s.job_id, state.namespace_); !r)
        LOG_ERROR(kTarget, "failed to clear execution claim for job {}: {}", s.job_id, r.error().message());
    if (auto r = state.storage.record_metric(s.task_name, s.job_id, signed_ns(s.wall_time_ns), std::nullopt, true,
                                             state.namespace_);
        !r)
        LOG_ERROR(kTarget, "failed to record metric for job {}: {}", s.job_id, r.error().message());
    record_breaker_success(state, s.task_name);
    return ResultOutcome{ResultOutcome::Completed{s.job_id, s.task_name, s.wall_time_ns}};
}

Result<ResultOutcome> handle_result(SchedulerState& state, const JobResult& result) {
    if (const auto* slept = std::get_if<JobResult::Slept>(&result.kind)) return handle_slept(state, *slept);
    if (!check_fence(state, result.job_id())) return ResultOutcome{ResultOutcome::Superseded{result.job_id()}};
    return std::visit(
        [&](const auto& r) -> Result<ResultOutcome> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, JobResult::Success>) return finish_success(state, r);
            else if constexpr (std::is_same_v<T, JobResult::Cancelled>) return handle_cancelled(state, r);
            else if constexpr (std::is_same_v<T, JobResult::Failure>) return handle_failure(state, r);
            else return handle_slept(state, r);
        },
        result.kind);
}

std::vector<Result<ResultOutcome>> handle_results(SchedulerState& state, std::vector<JobResult> results) {
    std::vector<std::optional<Result<ResultOutcome>>> slots(results.size());
    std::vector<std::size_t> batch;  // indexes of the successes to complete together
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto* success = std::get_if<JobResult::Success>(&results[i].kind);
        if (!success) {
            slots[i] = handle_result(state, results[i]);
        } else if (!check_fence(state, success->job_id)) {
            slots[i] = ResultOutcome{ResultOutcome::Superseded{success->job_id}};
        } else {
            batch.push_back(i);
        }
    }
    if (!batch.empty()) {
        std::vector<BatchCompletion> items;
        items.reserve(batch.size());
        for (auto i : batch) {
            const auto& s = std::get<JobResult::Success>(results[i].kind);
            items.push_back(BatchCompletion{s.job_id, s.task_name, s.result, signed_ns(s.wall_time_ns)});
        }
        if (auto done = state.storage.complete_batch(std::move(items), state.namespace_); done) {
            for (auto i : batch) {
                const auto& s = std::get<JobResult::Success>(results[i].kind);
                record_breaker_success(state, s.task_name);
                slots[i] = ResultOutcome{ResultOutcome::Completed{s.job_id, s.task_name, s.wall_time_ns}};
            }
        } else {
            // One job that is no longer Running fails the whole batch: finish the others one by one.
            LOG_WARN(kTarget, "batch complete failed; finalizing successes per job: {}", done.error().message());
            for (auto i : batch) slots[i] = finish_success(state, std::get<JobResult::Success>(results[i].kind));
        }
    }
    std::vector<Result<ResultOutcome>> out;
    out.reserve(slots.size());
    for (auto& slot : slots) {
        if (slot) out.push_back(std::move(*slot));
        else out.push_back(std::unexpected(QueueError(QueueError::Scheduler{"every result yields an outcome"})));
    }
    return out;
}

}  // namespace kestro::result_handler
