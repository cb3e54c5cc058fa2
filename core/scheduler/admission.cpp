// Admission of dequeued jobs: CoDel shedding, the rate-limit and breaker verdict, and the registration
// of a task's breaker at worker start.
#include "core/scheduler/breaker_store.hpp"
#include "core/scheduler/codel.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::scheduler {

Result<void> codel_filter(SchedulerState& state, std::vector<Job>& jobs, std::int64_t now) {
    if (state.codel_settings.empty()) return {};
    std::lock_guard lock(state.codel_mutex);
    std::vector<Job> kept;
    kept.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        const auto settings = state.codel_settings.find(job.queue);
        if (settings == state.codel_settings.end()) {
            kept.push_back(std::move(job));
            continue;
        }
        const std::int64_t sojourn = codel_sojourn(now, job.scheduled_at);
        auto& queue_state = state.codel_states[job.queue];
        if (codel_judge(queue_state, settings->second, sojourn, now) == CodelVerdict::Keep) {
            kept.push_back(std::move(job));
            continue;
        }
        std::string error = codel_shed_error(sojourn, settings->second.target_ms);
        auto moved = state.storage.move_to_dead_letter(job, error, std::string(kCodelShedMarker), true);
        if (!moved) {
            // Everything not shed goes back to the caller, which hands it back to the store.
            for (std::size_t j = i; j < jobs.size(); ++j) kept.push_back(std::move(jobs[j]));
            jobs = std::move(kept);
            return std::unexpected(std::move(moved.error()));
        }
        LOG_WARN(log::kPoller, "codel shed {} on queue '{}' (sojourn {}ms)", job.id, job.queue, sojourn);
        result_handler::report_shed(state, job, std::move(error));
    }
    jobs = std::move(kept);
    return {};
}

namespace {

// How long a bucket that refused stays unasked: the time it takes to refill one token, at most 100 ms.
// The jobs judged meanwhile are deferred as if it had refused them, without a store round trip each: a
// job waiting for a slow rate then costs one round trip (its hand-back) per judgment rather than two.
// None is admitted without a token; a bucket of two or more cannot fill up in that time, so it loses no
// token, and one of a single token lets it wait at most that long.
constexpr std::int64_t kRefusedBucketQuietMaxMs = 100;

std::int64_t refused_bucket_quiet_ms(const Rate& rate) {
    if (!(rate.refill_per_sec > 0)) return kRefusedBucketQuietMaxMs;
    const double refill_ms = 1000.0 / rate.refill_per_sec;
    return refill_ms >= static_cast<double>(kRefusedBucketQuietMaxMs) ? kRefusedBucketQuietMaxMs
                                                                      : static_cast<std::int64_t>(refill_ms);
}

Result<bool> take_token(SchedulerState& state, const std::string& key, const Rate& rate) {
    const std::int64_t now = now_ms();
    if (auto it = state.refused_buckets.find(key); it != state.refused_buckets.end()) {
        if (now < it->second) return false;
        state.refused_buckets.erase(it);
    }
    auto taken = state.storage.acquire_rate_limit_token(key, rate.capacity, rate.refill_per_sec);
    if (taken && !*taken) state.refused_buckets.insert_or_assign(key, saturating_add(now, refused_bucket_quiet_ms(rate)));
    return taken;
}

}  // namespace

Result<RateLimitDecision> rate_limit_decision(SchedulerState& state, const Job& job) {
    const auto tc = state.task_configs.find(job.task_name);
    const TaskConfig* task = tc == state.task_configs.end() ? nullptr : &tc->second;
    const bool drop = task && task->on_excess == OnExcess::Drop;

    if (auto qc = state.queue_configs.find(job.queue); qc != state.queue_configs.end() && qc->second.rate_limit) {
        auto taken = take_token(state, queue_bucket_key(job.queue), *qc->second.rate_limit);
        if (!taken) return std::unexpected(std::move(taken.error()));
        // The task's on_excess decides even though the bucket is the queue's.
        if (!*taken) return shed_message(drop, queue_subject(job.queue));
    }
    if (!task) return RateLimitDecision{RateLimitDecision::Allowed{}};
    if (task->breaker) {
        auto allowed = circuit_breaker::allow(state.storage, job.task_name);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        if (!*allowed) return RateLimitDecision{RateLimitDecision::Reschedule{kBreakerDeferMs}};
    }
    if (task->rate_limit) {
        auto taken = take_token(state, job.task_name, *task->rate_limit);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (!*taken) return shed_message(drop, task_subject(job.task_name));
    }
    return RateLimitDecision{RateLimitDecision::Allowed{}};
}

void return_admission_tokens(SchedulerState& state, const Job& job) {
    auto give = [&](const std::string& key) {
        auto returned = state.storage.return_rate_limit_token(key);
        if (!returned) {
            LOG_WARN(log::kPoller, "could not give back the rate-limit token of job {} ({}): {}", job.id, key,
                     returned.error().message());
            return;
        }
        // The bucket has a token again: a refusal remembered for it no longer holds.
        if (!*returned) return;
        std::lock_guard lock(state.ticks.mutex);
        state.refused_buckets.erase(key);
    };
    if (auto qc = state.queue_configs.find(job.queue); qc != state.queue_configs.end() && qc->second.rate_limit)
        give(queue_bucket_key(job.queue));
    if (auto tc = state.task_configs.find(job.task_name); tc != state.task_configs.end() && tc->second.rate_limit)
        give(job.task_name);
}

void register_circuit_breaker(SchedulerState& state, const std::string& task_name, TaskConfig config) {
    if (config.breaker) {
        if (auto r = circuit_breaker::register_task(state.storage, task_name, *config.breaker); !r)
            LOG_ERROR(log::kScheduler, "failed to register circuit breaker for {}: {}", task_name,
                      r.error().message());
    }
    state.task_configs.insert_or_assign(task_name, std::move(config));
}

}  // namespace kestro::scheduler
