/*
 * Builds the column assignments that updates and upserts write, from single assignments up to
 * whole lists. List order is the order of the assignments and so of their binds. Optional values
 * are handled in two ways that must not be mixed up: most lists bind NULL for an absent value,
 * which clears the column, while the periodic task and circuit breaker lists drop the assignment.
 * Counters are either increased from the value in the row or overwritten with a number the caller
 * worked out. None of the lists restricts rows; that is left to the statement's condition.
 */
#include "core/storage/sql/fragments/set_lists.hpp"

#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/queue_state.hpp"
#include "core/storage/sql/columns/rate_limits.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/topics.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/columns/workers.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"

namespace kestro::sql {

namespace {

Bind code(JobStatus s) { return int4(job_status_code(s)); }

// An optional assignment is left out when its value is absent.
template <class T, class B>
void optional_set(SetList& list, const Column& column, const std::optional<T>& v, B bind) {
    // In an update, a column left out keeps its stored value, whereas int8_or_null and
    // text_or_null would overwrite it with NULL. The bind function is called only when there is a
    // value to pass.
    if (v) list.push_back(set(column, bind(*v)));
}

}  // namespace

Assignment jobs_scheduled_at_assign(std::int64_t v) { return set(jobs_col::scheduled_at, int8(v)); }
// An absent value writes NULL, which takes the start time away and so also keeps the job out of
// jobs_timed_out.
Assignment jobs_started_at_assign(std::optional<std::int64_t> v) { return set(jobs_col::started_at, int8_or_null(v)); }
Assignment jobs_completed_at_assign(std::optional<std::int64_t> v) {
    return set(jobs_col::completed_at, int8_or_null(v));
}
Assignment jobs_error_assign(std::optional<std::string> v) { return set(jobs_col::error, text_or_null(v)); }
Assignment jobs_retry_count_increment_assign(std::int32_t by) {
    // The right-hand side reads the row's own count: with by = 1 a stored 2 becomes 3, and no
    // earlier read can make the result stale.
    return set(jobs_col::retry_count, jobs_retry_count_increment(by));
}
Assignment jobs_cancel_requested_assign(std::int32_t v) { return set(jobs_col::cancel_requested, int4(v)); }
Assignment jobs_progress_assign(std::int32_t v) { return set(jobs_col::progress, int4(v)); }
Assignment execution_claims_epoch_assign(std::optional<std::int64_t> v) { return set(execution_claims::epoch, int8_or_null(v)); }
Assignment topic_deliveries_lease_expires_at_assign(std::int64_t v) {
    return set(topic_deliveries::lease_expires_at, int8(v));
}
Assignment topic_deliveries_delivered_at_assign(std::int64_t v) { return set(topic_deliveries::delivered_at, int8(v)); }
Assignment distributed_locks_expires_at_assign(std::int64_t v) { return set(distributed_locks::expires_at, int8(v)); }
Assignment workers_status_assign(std::string v) { return set(workers::status, text(std::move(v))); }

// Leaves completed_at, error and the retry count as they are, unlike the full state lists below.
SetList jobs_start_set(JobStatus s, std::int64_t started_at) {
    return {set(jobs_col::status, code(s)), set(jobs_col::started_at, int8(started_at))};
}

SetList jobs_state_set(JobStatus s, std::int64_t scheduled_at, std::optional<std::int64_t> started_at,
                       std::optional<std::int64_t> completed_at, std::optional<std::string> error) {
    // All five columns are written on each use. An absent start, completion or error clears the
    // stored one, so a caller that wants to keep an old error has to pass it in again.
    return {set(jobs_col::status, code(s)), jobs_scheduled_at_assign(scheduled_at), jobs_started_at_assign(started_at),
            jobs_completed_at_assign(completed_at), jobs_error_assign(std::move(error))};
}

SetList jobs_state_cancel_set(JobStatus s, std::int64_t scheduled_at, std::optional<std::int64_t> started_at,
                              std::optional<std::int64_t> completed_at, std::optional<std::string> error,
                              std::int32_t cancel_requested) {
    auto list = jobs_state_set(s, scheduled_at, started_at, completed_at, std::move(error));
    // Appended last, so the first five binds stay in the order of jobs_state_set.
    list.push_back(jobs_cancel_requested_assign(cancel_requested));
    return list;
}

SetList jobs_retry_set(JobStatus s, std::int64_t scheduled_at, std::int32_t by, std::optional<std::int64_t> started_at,
                       std::optional<std::int64_t> completed_at, std::optional<std::string> error) {
    // The increment sits between scheduled_at and started_at, so the binds run status,
    // scheduled_at, by, started_at, completed_at, error. As in jobs_state_set, absent optionals
    // clear their columns.
    return {set(jobs_col::status, code(s)),          jobs_scheduled_at_assign(scheduled_at),
            jobs_retry_count_increment_assign(by),   jobs_started_at_assign(started_at),
            jobs_completed_at_assign(completed_at),  jobs_error_assign(std::move(error))};
}

SetList jobs_reschedule_payload_set(std::int64_t scheduled_at, Blob payload) {
    // Replaces the time and the payload together, so the job cannot run at the new time with the
    // old arguments. Its status is not touched.
    return {jobs_scheduled_at_assign(scheduled_at), set(jobs_col::payload, blob(std::move(payload)))};
}

SetList periodic_tasks_run_times_set(std::int64_t last_run, std::int64_t next_run) {
    // Both times move in one update, so a recorded run always comes with the time of the next one.
    return {set(periodic_tasks::last_run, int8(last_run)), set(periodic_tasks::next_run, int8(next_run))};
}

SetList dashboard_settings_value_set(std::string value, std::int64_t updated_at) {
    return {set(dashboard_settings::value, text(std::move(value))),
            set(dashboard_settings::updated_at, int8(updated_at))};
}

SetList workers_heartbeat_set(std::int64_t last_heartbeat, std::optional<std::string> resource_health) {
    // A heartbeat without a health report writes NULL over the previous report instead of keeping
    // it.
    return {set(workers::last_heartbeat, int8(last_heartbeat)),
            set(workers::resource_health, text_or_null(resource_health))};
}

SetList execution_claims_claim_set(std::string worker_id, std::int64_t claimed_at, std::optional<std::int64_t> epoch) {
    // Worker, claim time and epoch change together. An absent epoch becomes NULL, so the epoch of
    // an earlier claim does not stay behind under the new worker.
    return {set(execution_claims::worker_id, text(std::move(worker_id))), set(execution_claims::claimed_at, int8(claimed_at)),
            execution_claims_epoch_assign(epoch)};
}

SetList topics_upsert_set(std::string mode, std::optional<std::int64_t> retention_ms) {
    // An absent retention writes NULL and removes a limit that was set before.
    return {set(topics::mode, text(std::move(mode))), set(topics::retention_ms, int8_or_null(retention_ms))};
}

SetList topic_deliveries_upsert_set(bool acked, std::int32_t by, std::int64_t lease_expires_at, std::int64_t delivered_at) {
    const Column attempts = topic_deliveries::attempts;
    // The column is written with its table name, which in the update part of an upsert means the
    // row already stored. A stored 2 with by = 1 therefore becomes 3.
    Expr increment{[attempts, by](Writer& w) { w.raw("(").column(attempts).raw(" + ").param(int4(by)).raw(")"); }};
    // Only attempts builds on the old row; the acked flag, the lease and the delivery time are
    // replaced by the values given.
    return {set(topic_deliveries::acked, boolean(acked)), set(attempts, std::move(increment)),
            topic_deliveries_lease_expires_at_assign(lease_expires_at), topic_deliveries_delivered_at_assign(delivered_at)};
}

SetList topic_subscriptions_upsert_set(const SubscriptionUpsertValues& v) {
    // The owner, priority, retry limit and timeout are written even when absent, as NULL.
    // Registering again without one of them thus clears the earlier setting, and the list has the
    // same eight assignments on each call.
    return {set(topic_subscriptions::task_name, text(v.task_name)),
            set(topic_subscriptions::queue, text(v.queue)),
            set(topic_subscriptions::durable, boolean(v.durable)),
            set(topic_subscriptions::owner_worker_id, text_or_null(v.owner_worker_id)),
            set(topic_subscriptions::priority, int4_or_null(v.priority)),
            set(topic_subscriptions::max_retries, int4_or_null(v.max_retries)),
            set(topic_subscriptions::timeout_ms, int8_or_null(v.timeout_ms)),
            set(topic_subscriptions::mode, text(v.mode))};
}

SetList distributed_locks_owner_set(std::string owner_id, std::int64_t acquired_at, std::int64_t expires_at) {
    // Owner and both times are set together, so a new holder does not inherit the expiry of the
    // one before.
    return {set(distributed_locks::owner_id, text(std::move(owner_id))), set(distributed_locks::acquired_at, int8(acquired_at)),
            distributed_locks_expires_at_assign(expires_at)};
}

SetList queue_state_upsert_set(bool paused, std::int64_t paused_at) {
    // paused_at is written for a resume as well as for a pause, so the caller chooses what time a
    // resume leaves there.
    return {set(queue_state::paused, boolean(paused)), set(queue_state::paused_at, int8(paused_at))};
}

SetList rate_limits_upsert_set(std::string key, double tokens, double max_tokens, double refill_rate,
                               std::int64_t last_refill) {
    // The token count is stored as the caller computed it, not adjusted in SQL, so tokens and
    // last_refill have to come from the same calculation.
    return {set(rate_limits::key, text(std::move(key))), set(rate_limits::tokens, float8(tokens)),
            set(rate_limits::max_tokens, float8(max_tokens)),
            set(rate_limits::refill_rate, float8(refill_rate)),
            set(rate_limits::last_refill, int8(last_refill))};
}

SetList periodic_tasks_upsert_set(const PeriodicUpsertValues& v) {
    // last_run is not in this list, so updating a task's definition keeps the record of its last
    // run.
    SetList list = {set(periodic_tasks::name, text(v.name)), set(periodic_tasks::task_name, text(v.task_name)),
                    set(periodic_tasks::cron_expr, text(v.cron_expr))};
    // With args, kwargs and timezone each present or absent, the statement can take eight
    // different texts. An update without args keeps the stored arguments; it does not empty them.
    optional_set(list, periodic_tasks::args, v.args, blob);
    optional_set(list, periodic_tasks::kwargs, v.kwargs, blob);
    list.push_back(set(periodic_tasks::queue, text(v.queue)));
    list.push_back(set(periodic_tasks::enabled, boolean(v.enabled)));
    list.push_back(set(periodic_tasks::next_run, int8(v.next_run)));
    optional_set(list, periodic_tasks::timezone, v.timezone, text);
    return list;
}

SetList circuit_breakers_upsert_set(const CircuitBreakerState& s) {
    SetList list = {set(circuit_breakers::task_name, text(s.task_name)), set(circuit_breakers::state, int4(s.state)),
                    set(circuit_breakers::failure_count, int4(s.failure_count))};
    // An absent time leaves the stored one in place on update, so this list cannot reset any of
    // the three times to NULL.
    optional_set(list, circuit_breakers::last_failure_at, s.last_failure_at, int8);
    optional_set(list, circuit_breakers::opened_at, s.opened_at, int8);
    optional_set(list, circuit_breakers::half_open_at, s.half_open_at, int8);
    list.push_back(set(circuit_breakers::threshold, int4(s.threshold)));
    list.push_back(set(circuit_breakers::window_ms, int8(s.window_ms)));
    list.push_back(set(circuit_breakers::cooldown_ms, int8(s.cooldown_ms)));
    list.push_back(set(circuit_breakers::half_open_max_probes, int4(s.half_open_max_probes)));
    list.push_back(set(circuit_breakers::half_open_success_rate, float8(s.half_open_success_rate)));
    // The probe counts, like failure_count above, are absolute values: saving 3 stores 3 whatever
    // the row held. Two writers starting from the same state would overwrite each other's count,
    // unlike the increment used for delivery attempts.
    list.push_back(set(circuit_breakers::half_open_probe_count, int4(s.half_open_probe_count)));
    list.push_back(set(circuit_breakers::half_open_success_count, int4(s.half_open_success_count)));
    list.push_back(set(circuit_breakers::half_open_failure_count, int4(s.half_open_failure_count)));
    return list;
}

}  // namespace kestro::sql
