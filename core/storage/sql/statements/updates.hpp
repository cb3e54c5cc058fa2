#pragma once
// The UPDATE statements of both SQL stores. Every UPDATE is prepared afresh at each execution (never
// cached). A guard that does not hold changes no row; the store reads the changed-row count.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/job_status.hpp"
#include "core/storage/sql/fragments/set_lists.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// Fixed guards.
Statement periodic_tasks_update_enabled_sql(Dialect d, bool enabled, std::string name);
Statement periodic_tasks_update_run_times_sql(Dialect d, std::int64_t last_run, std::int64_t next_run, std::string name);
// The same move, only while next_run still holds the value a scan read: of two scans of one fire
// time exactly one changes the row.
Statement periodic_tasks_take_fire_sql(Dialect d, std::int64_t last_run, std::int64_t next_run, std::string name,
                                       std::int64_t due_next_run);
// Moves the claim to `new_owner` only while `current_owner` still holds it.
Statement execution_claims_update_owner_sql(Dialect d, std::string new_owner, std::int64_t claimed_at,
                                            std::optional<std::int64_t> epoch, std::string job_id,
                                            std::string current_owner);
// Acknowledges a delivery not yet acknowledged (binds acked true, then the guard false).
Statement topic_deliveries_update_acked_sql(Dialect d, std::string topic, std::string subscription_name,
                                            std::string message_id);
// Sets the lease expiry of an unacknowledged delivery (nack binds 0).
Statement topic_deliveries_update_lease_sql(Dialect d, std::int64_t lease_expires_at, std::string topic,
                                            std::string subscription_name, std::string message_id);
// PostgreSQL only: takes over an expired lock row the caller holds locked.
Statement distributed_locks_update_owner_sql_pg(std::string owner_id, std::int64_t acquired_at, std::int64_t expires_at,
                                                std::string lock_name);
Statement distributed_locks_update_expires_at_sql(Dialect d, std::int64_t expires_at, std::string lock_name,
                                                  std::string owner_id);
// Compare-and-set of a setting: written only while the stored value equals `expected`.
Statement dashboard_settings_update_value_if_sql(Dialect d, std::string value, std::int64_t updated_at,
                                                 std::string key, std::string expected);
// A log subscription's cursor only moves forward (text order); other modes never change.
Statement topic_subscriptions_update_cursor_sql(Dialect d, std::string cursor, std::string topic,
                                                std::string subscription_name);
Statement topic_subscriptions_update_active_sql(Dialect d, bool active, std::string topic,
                                                std::string subscription_name);
Statement jobs_update_scheduled_at_sql(Dialect d, std::int64_t scheduled_at, std::string id);
Statement jobs_update_schedule_payload_sql(Dialect d, std::int64_t scheduled_at, Blob payload, std::string id);
// Pending -> Running for a dequeued candidate: guard `expected`.
Statement jobs_update_start_sql(Dialect d, JobStatus status, std::int64_t started_at, std::string id,
                                JobStatus expected);
// Pending -> Running for every candidate a PostgreSQL dequeue takes, in one statement that hands the
// started jobs back whole (the 25-column record, in no particular order).
Statement jobs_update_start_returning_sql_pg(std::vector<std::string> ids, std::int64_t started_at);
// A committed sleep: the state list under a status guard.
Statement jobs_update_state_sql(Dialect d, JobStatus status, std::int64_t scheduled_at,
                                std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                                std::optional<std::string> error, std::string id, JobStatus expected);

// requeue_job: the state list and cancel_requested under a status guard. A namespace, when given,
// keeps the requeue inside it.
struct RequeueValues {
    JobStatus status = JobStatus::Pending;
    std::int64_t scheduled_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    std::int32_t cancel_requested = 0;
};
Statement jobs_update_state_cancel_sql(Dialect d, const RequeueValues& v, std::string id, JobStatus expected,
                                       const std::optional<std::string>& ns);
Statement workers_update_status_sql(Dialect d, std::string status, std::string worker_id);
Statement workers_update_heartbeat_sql(Dialect d, std::int64_t last_heartbeat,
                                       std::optional<std::string> resource_health, std::string worker_id);
// The heartbeat of one registration (and its status, when given), while the id's row is that registration.
Statement workers_update_registration_heartbeat_sql(Dialect d, std::int64_t last_heartbeat,
                                                    std::optional<std::string> status, std::string worker_id,
                                                    std::optional<std::string> hostname,
                                                    std::optional<std::int32_t> pid, std::optional<std::int64_t> started_at);

// Composed guards: the first term, then (jobs.namespace = ?) only when a namespace is given.
Statement jobs_update_cancel_requested_sql(Dialect d, std::int32_t cancel_requested, std::string id,
                                           JobStatus expected, const std::optional<std::string>& ns);
Statement jobs_update_progress_sql(Dialect d, std::int32_t progress, std::string id,
                                   const std::optional<std::string>& ns);
Statement jobs_update_reschedule_sql(Dialect d, JobStatus status, std::int64_t scheduled_at,
                                     std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                                     std::optional<std::string> error, std::string id,
                                     const std::optional<std::string>& ns);
// retry_count is raised in SQL by `retry_increment`, from the stored value.
Statement jobs_update_retry_sql(Dialect d, JobStatus status, std::int64_t scheduled_at, std::int32_t retry_increment,
                               std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                               std::optional<std::string> error, std::string id,
                               const std::optional<std::string>& ns);

}  // namespace kestro::sql
