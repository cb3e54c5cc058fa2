#include "core/storage/sql/fragments/set_lists.hpp"

#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"

namespace kestro::sql {

namespace {

// Bare targets of the other tables' SET lists; only the name is written.
Column c(std::string_view table, std::string_view name) { return Column{table, name}; }
constexpr std::string_view kClaims = "execution_claims";
constexpr std::string_view kDeliveries = "topic_deliveries";
constexpr std::string_view kLocks = "distributed_locks";
constexpr std::string_view kWorkers = "workers";
constexpr std::string_view kSubs = "topic_subscriptions";
constexpr std::string_view kPeriodic = "periodic_tasks";
constexpr std::string_view kBreakers = "circuit_breakers";

Bind code(JobStatus s) { return int4(job_status_code(s)); }

// An optional assignment is left out when its value is absent.
template <class T, class B>
void optional_set(SetList& list, const Column& column, const std::optional<T>& v, B bind) {
    if (v) list.push_back(set(column, bind(*v)));
}

}  // namespace

Assignment jobs_scheduled_at_assign(std::int64_t v) { return set(jobs_col::scheduled_at, int8(v)); }
Assignment jobs_started_at_assign(std::optional<std::int64_t> v) { return set(jobs_col::started_at, int8_or_null(v)); }
Assignment jobs_completed_at_assign(std::optional<std::int64_t> v) {
    return set(jobs_col::completed_at, int8_or_null(v));
}
Assignment jobs_error_assign(std::optional<std::string> v) { return set(jobs_col::error, text_or_null(v)); }
Assignment jobs_retry_count_increment_assign(std::int32_t by) {
    return set(jobs_col::retry_count, jobs_retry_count_increment(by));
}
Assignment jobs_cancel_requested_assign(std::int32_t v) { return set(jobs_col::cancel_requested, int4(v)); }
Assignment jobs_progress_assign(std::int32_t v) { return set(jobs_col::progress, int4(v)); }
Assignment execution_claims_epoch_assign(std::optional<std::int64_t> v) { return set(c(kClaims, "epoch"), int8_or_null(v)); }
Assignment topic_deliveries_lease_expires_at_assign(std::int64_t v) {
    return set(c(kDeliveries, "lease_expires_at"), int8(v));
}
Assignment topic_deliveries_delivered_at_assign(std::int64_t v) { return set(c(kDeliveries, "delivered_at"), int8(v)); }
Assignment distributed_locks_expires_at_assign(std::int64_t v) { return set(c(kLocks, "expires_at"), int8(v)); }
Assignment workers_status_assign(std::string v) { return set(c(kWorkers, "status"), text(std::move(v))); }

SetList jobs_start_set(JobStatus s, std::int64_t started_at) {
    return {set(jobs_col::status, code(s)), set(jobs_col::started_at, int8(started_at))};
}

SetList jobs_state_set(JobStatus s, std::int64_t scheduled_at, std::optional<std::int64_t> started_at,
                       std::optional<std::int64_t> completed_at, std::optional<std::string> error) {
    return {set(jobs_col::status, code(s)), jobs_scheduled_at_assign(scheduled_at), jobs_started_at_assign(started_at),
            jobs_completed_at_assign(completed_at), jobs_error_assign(std::move(error))};
}

SetList jobs_state_cancel_set(JobStatus s, std::int64_t scheduled_at, std::optional<std::int64_t> started_at,
                              std::optional<std::int64_t> completed_at, std::optional<std::string> error,
                              std::int32_t cancel_requested) {
    auto list = jobs_state_set(s, scheduled_at, started_at, completed_at, std::move(error));
    list.push_back(jobs_cancel_requested_assign(cancel_requested));
    return list;
}

SetList jobs_retry_set(JobStatus s, std::int64_t scheduled_at, std::int32_t by, std::optional<std::int64_t> started_at,
                       std::optional<std::int64_t> completed_at, std::optional<std::string> error) {
    return {set(jobs_col::status, code(s)),          jobs_scheduled_at_assign(scheduled_at),
            jobs_retry_count_increment_assign(by),   jobs_started_at_assign(started_at),
            jobs_completed_at_assign(completed_at),  jobs_error_assign(std::move(error))};
}

SetList jobs_reschedule_payload_set(std::int64_t scheduled_at, Blob payload) {
    return {jobs_scheduled_at_assign(scheduled_at), set(jobs_col::payload, blob(std::move(payload)))};
}

SetList periodic_tasks_run_times_set(std::int64_t last_run, std::int64_t next_run) {
    return {set(c(kPeriodic, "last_run"), int8(last_run)), set(c(kPeriodic, "next_run"), int8(next_run))};
}

SetList dashboard_settings_value_set(std::string value, std::int64_t updated_at) {
    return {set(c("dashboard_settings", "value"), text(std::move(value))),
            set(c("dashboard_settings", "updated_at"), int8(updated_at))};
}

SetList workers_heartbeat_set(std::int64_t last_heartbeat, std::optional<std::string> resource_health) {
    return {set(c(kWorkers, "last_heartbeat"), int8(last_heartbeat)),
            set(c(kWorkers, "resource_health"), text_or_null(resource_health))};
}

SetList execution_claims_claim_set(std::string worker_id, std::int64_t claimed_at, std::optional<std::int64_t> epoch) {
    return {set(c(kClaims, "worker_id"), text(std::move(worker_id))), set(c(kClaims, "claimed_at"), int8(claimed_at)),
            execution_claims_epoch_assign(epoch)};
}

SetList topics_upsert_set(std::string mode, std::optional<std::int64_t> retention_ms) {
    return {set(c("topics", "mode"), text(std::move(mode))), set(c("topics", "retention_ms"), int8_or_null(retention_ms))};
}

SetList topic_deliveries_upsert_set(bool acked, std::int32_t by, std::int64_t lease_expires_at, std::int64_t delivered_at) {
    const Column attempts = c(kDeliveries, "attempts");
    Expr increment{[attempts, by](Writer& w) { w.raw("(").column(attempts).raw(" + ").param(int4(by)).raw(")"); }};
    return {set(c(kDeliveries, "acked"), boolean(acked)), set(attempts, std::move(increment)),
            topic_deliveries_lease_expires_at_assign(lease_expires_at), topic_deliveries_delivered_at_assign(delivered_at)};
}

SetList topic_subscriptions_upsert_set(const SubscriptionUpsertValues& v) {
    return {set(c(kSubs, "task_name"), text(v.task_name)),
            set(c(kSubs, "queue"), text(v.queue)),
            set(c(kSubs, "durable"), boolean(v.durable)),
            set(c(kSubs, "owner_worker_id"), text_or_null(v.owner_worker_id)),
            set(c(kSubs, "priority"), int4_or_null(v.priority)),
            set(c(kSubs, "max_retries"), int4_or_null(v.max_retries)),
            set(c(kSubs, "timeout_ms"), int8_or_null(v.timeout_ms)),
            set(c(kSubs, "mode"), text(v.mode))};
}

SetList distributed_locks_owner_set(std::string owner_id, std::int64_t acquired_at, std::int64_t expires_at) {
    return {set(c(kLocks, "owner_id"), text(std::move(owner_id))), set(c(kLocks, "acquired_at"), int8(acquired_at)),
            distributed_locks_expires_at_assign(expires_at)};
}

SetList queue_state_upsert_set(bool paused, std::int64_t paused_at) {
    return {set(c("queue_state", "paused"), boolean(paused)), set(c("queue_state", "paused_at"), int8(paused_at))};
}

SetList rate_limits_upsert_set(std::string key, double tokens, double max_tokens, double refill_rate,
                               std::int64_t last_refill) {
    return {set(c("rate_limits", "key"), text(std::move(key))), set(c("rate_limits", "tokens"), float8(tokens)),
            set(c("rate_limits", "max_tokens"), float8(max_tokens)),
            set(c("rate_limits", "refill_rate"), float8(refill_rate)),
            set(c("rate_limits", "last_refill"), int8(last_refill))};
}

SetList periodic_tasks_upsert_set(const PeriodicUpsertValues& v) {
    SetList list = {set(c(kPeriodic, "name"), text(v.name)), set(c(kPeriodic, "task_name"), text(v.task_name)),
                    set(c(kPeriodic, "cron_expr"), text(v.cron_expr))};
    optional_set(list, c(kPeriodic, "args"), v.args, blob);
    optional_set(list, c(kPeriodic, "kwargs"), v.kwargs, blob);
    list.push_back(set(c(kPeriodic, "queue"), text(v.queue)));
    list.push_back(set(c(kPeriodic, "enabled"), boolean(v.enabled)));
    list.push_back(set(c(kPeriodic, "next_run"), int8(v.next_run)));
    optional_set(list, c(kPeriodic, "timezone"), v.timezone, text);
    return list;
}

SetList circuit_breakers_upsert_set(const CircuitBreakerState& s) {
    SetList list = {set(c(kBreakers, "task_name"), text(s.task_name)), set(c(kBreakers, "state"), int4(s.state)),
                    set(c(kBreakers, "failure_count"), int4(s.failure_count))};
    optional_set(list, c(kBreakers, "last_failure_at"), s.last_failure_at, int8);
    optional_set(list, c(kBreakers, "opened_at"), s.opened_at, int8);
    optional_set(list, c(kBreakers, "half_open_at"), s.half_open_at, int8);
    list.push_back(set(c(kBreakers, "threshold"), int4(s.threshold)));
    list.push_back(set(c(kBreakers, "window_ms"), int8(s.window_ms)));
    list.push_back(set(c(kBreakers, "cooldown_ms"), int8(s.cooldown_ms)));
    list.push_back(set(c(kBreakers, "half_open_max_probes"), int4(s.half_open_max_probes)));
    list.push_back(set(c(kBreakers, "half_open_success_rate"), float8(s.half_open_success_rate)));
    list.push_back(set(c(kBreakers, "half_open_probe_count"), int4(s.half_open_probe_count)));
    list.push_back(set(c(kBreakers, "half_open_success_count"), int4(s.half_open_success_count)));
    list.push_back(set(c(kBreakers, "half_open_failure_count"), int4(s.half_open_failure_count)));
    return list;
}

}  // namespace kestro::sql
