#include "core/storage/sql/statements/updates.hpp"

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"

namespace kestro::sql {

namespace {

Column c(std::string_view table, std::string_view name) { return Column{table, name}; }

Statement update(Dialect d, std::string_view table, SetList set, Expr where) {
    auto s = render(d, Update{.table = table, .assignments = std::move(set), .where = std::move(where)});
    // Updates are prepared afresh each time: their guards and lists differ per operation.
    s.cacheable = false;
    return s;
}

constexpr std::string_view kDeliveries = "topic_deliveries";
constexpr std::string_view kSubs = "topic_subscriptions";
constexpr std::string_view kLocks = "distributed_locks";

// (((topic = ?) AND ((subscription_name = ?) AND (message_id = ?))) AND (acked = ?))
Expr delivery_acked_eq(std::string topic, std::string sub, std::string message_id, bool acked) {
    return and_(and_(eq(c(kDeliveries, "topic"), text(std::move(topic))),
                     and_(eq(c(kDeliveries, "subscription_name"), text(std::move(sub))),
                          eq(c(kDeliveries, "message_id"), text(std::move(message_id))))),
                eq(c(kDeliveries, "acked"), boolean(acked)));
}

Expr subscription_eq(std::string topic, std::string sub) {
    return and_(eq(c(kSubs, "topic"), text(std::move(topic))), eq(c(kSubs, "subscription_name"), text(std::move(sub))));
}

}  // namespace

Statement periodic_tasks_update_enabled_sql(Dialect d, bool enabled, std::string name) {
    return update(d, "periodic_tasks", {set(c("periodic_tasks", "enabled"), boolean(enabled))},
                  eq(c("periodic_tasks", "name"), text(std::move(name))));
}

Statement periodic_tasks_update_run_times_sql(Dialect d, std::int64_t last_run, std::int64_t next_run, std::string name) {
    return update(d, "periodic_tasks", periodic_tasks_run_times_set(last_run, next_run),
                  eq(c("periodic_tasks", "name"), text(std::move(name))));
}

Statement execution_claims_update_owner_sql(Dialect d, std::string new_owner, std::int64_t claimed_at,
                                            std::optional<std::int64_t> epoch, std::string job_id,
                                            std::string current_owner) {
    return update(d, "execution_claims", execution_claims_claim_set(std::move(new_owner), claimed_at, epoch),
                  and_(eq(c("execution_claims", "job_id"), text(std::move(job_id))),
                       eq(c("execution_claims", "worker_id"), text(std::move(current_owner)))));
}

Statement topic_deliveries_update_acked_sql(Dialect d, std::string topic, std::string sub, std::string message_id) {
    return update(d, kDeliveries, {set(c(kDeliveries, "acked"), boolean(true))},
                  delivery_acked_eq(std::move(topic), std::move(sub), std::move(message_id), false));
}

Statement topic_deliveries_update_lease_sql(Dialect d, std::int64_t lease_expires_at, std::string topic,
                                            std::string sub, std::string message_id) {
    return update(d, kDeliveries, {topic_deliveries_lease_expires_at_assign(lease_expires_at)},
                  delivery_acked_eq(std::move(topic), std::move(sub), std::move(message_id), false));
}

Statement distributed_locks_update_owner_sql_pg(std::string owner_id, std::int64_t acquired_at, std::int64_t expires_at,
                                                std::string lock_name) {
    return update(Dialect::Postgres, kLocks, distributed_locks_owner_set(std::move(owner_id), acquired_at, expires_at),
                  eq(c(kLocks, "lock_name"), text(std::move(lock_name))));
}

Statement distributed_locks_update_expires_at_sql(Dialect d, std::int64_t expires_at, std::string lock_name,
                                                  std::string owner_id) {
    return update(d, kLocks, {distributed_locks_expires_at_assign(expires_at)},
                  and_(eq(c(kLocks, "lock_name"), text(std::move(lock_name))),
                       eq(c(kLocks, "owner_id"), text(std::move(owner_id)))));
}

Statement dashboard_settings_update_value_if_sql(Dialect d, std::string value, std::int64_t updated_at, std::string key,
                                                 std::string expected) {
    return update(d, "dashboard_settings", dashboard_settings_value_set(std::move(value), updated_at),
                  and_(eq(c("dashboard_settings", "key"), text(std::move(key))),
                       eq(c("dashboard_settings", "value"), text(std::move(expected)))));
}

Statement topic_subscriptions_update_cursor_sql(Dialect d, std::string cursor, std::string topic, std::string sub) {
    const Column cursor_col = c(kSubs, "cursor");
    Expr filter = and_(and_(subscription_eq(std::move(topic), std::move(sub)), eq(c(kSubs, "mode"), text("log"))),
                       or_(is_null(cursor_col), cmp(cursor_col, Op::Lt, text(cursor))));
    return update(d, kSubs, {set(cursor_col, text(std::move(cursor)))}, std::move(filter));
}

Statement topic_subscriptions_update_active_sql(Dialect d, bool active, std::string topic, std::string sub) {
    return update(d, kSubs, {set(c(kSubs, "active"), boolean(active))}, subscription_eq(std::move(topic), std::move(sub)));
}

Statement jobs_update_scheduled_at_sql(Dialect d, std::int64_t scheduled_at, std::string id) {
    return update(d, jobs_col::kTable, {jobs_scheduled_at_assign(scheduled_at)}, jobs_id_eq(std::move(id)));
}

Statement jobs_update_schedule_payload_sql(Dialect d, std::int64_t scheduled_at, Blob payload, std::string id) {
    return update(d, jobs_col::kTable, jobs_reschedule_payload_set(scheduled_at, std::move(payload)),
                  jobs_id_eq(std::move(id)));
}

Statement jobs_update_start_sql(Dialect d, JobStatus status, std::int64_t started_at, std::string id, JobStatus expected) {
    return update(d, jobs_col::kTable, jobs_start_set(status, started_at), jobs_id_status_eq(std::move(id), expected));
}

Statement jobs_update_state_sql(Dialect d, JobStatus status, std::int64_t scheduled_at,
                                std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                                std::optional<std::string> error, std::string id, JobStatus expected) {
    return update(d, jobs_col::kTable, jobs_state_set(status, scheduled_at, started_at, completed_at, std::move(error)),
                  jobs_id_status_eq(std::move(id), expected));
}

Statement jobs_update_state_cancel_sql(Dialect d, const RequeueValues& v, std::string id, JobStatus expected,
                                       const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable,
                  jobs_state_cancel_set(v.status, v.scheduled_at, v.started_at, v.completed_at, v.error,
                                        v.cancel_requested),
                  jobs_and_namespace(jobs_id_status_eq(std::move(id), expected), ns));
}

Statement workers_update_status_sql(Dialect d, std::string status, std::string worker_id) {
    return update(d, "workers", {workers_status_assign(std::move(status))},
                  eq(c("workers", "worker_id"), text(std::move(worker_id))));
}

Statement workers_update_heartbeat_sql(Dialect d, std::int64_t last_heartbeat, std::optional<std::string> resource_health,
                                       std::string worker_id) {
    return update(d, "workers", workers_heartbeat_set(last_heartbeat, std::move(resource_health)),
                  eq(c("workers", "worker_id"), text(std::move(worker_id))));
}

Statement jobs_update_cancel_requested_sql(Dialect d, std::int32_t cancel_requested, std::string id, JobStatus expected,
                                           const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable, {jobs_cancel_requested_assign(cancel_requested)},
                  jobs_and_namespace(jobs_id_status_eq(std::move(id), expected), ns));
}

Statement jobs_update_progress_sql(Dialect d, std::int32_t progress, std::string id, const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable, {jobs_progress_assign(progress)}, jobs_and_namespace(jobs_id_eq(std::move(id)), ns));
}

Statement jobs_update_reschedule_sql(Dialect d, JobStatus status, std::int64_t scheduled_at,
                                     std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                                     std::optional<std::string> error, std::string id,
                                     const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable, jobs_state_set(status, scheduled_at, started_at, completed_at, std::move(error)),
                  jobs_and_namespace(jobs_id_eq(std::move(id)), ns));
}

Statement jobs_update_retry_sql(Dialect d, JobStatus status, std::int64_t scheduled_at, std::int32_t retry_increment,
                               std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                               std::optional<std::string> error, std::string id, const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable,
                  jobs_retry_set(status, scheduled_at, retry_increment, started_at, completed_at, std::move(error)),
                  jobs_and_namespace(jobs_id_eq(std::move(id)), ns));
}

}  // namespace kestro::sql
