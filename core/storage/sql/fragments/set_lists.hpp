#pragma once
// The SET lists of the UPDATE statements and of the DO UPDATE SET tails of the upserts. A list is the
// assignments in their fixed order; a nullable plain value that is absent binds NULL (the stored value
// is overwritten), while an optional assignment of the PostgreSQL-only upsert lists is left out when
// absent (the stored value is kept). Left-out assignments take no separator and no placeholder number.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/job_status.hpp"
#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {

using SetList = std::vector<Assignment>;

// Single assignments that stand alone as the SET of an UPDATE, or open a longer list.
Assignment jobs_scheduled_at_assign(std::int64_t scheduled_at);
Assignment jobs_started_at_assign(std::optional<std::int64_t> started_at);
Assignment jobs_completed_at_assign(std::optional<std::int64_t> completed_at);
Assignment jobs_error_assign(std::optional<std::string> error);
Assignment jobs_retry_count_increment_assign(std::int32_t by);  // retry_count = (jobs.retry_count + ?)
Assignment jobs_cancel_requested_assign(std::int32_t value);
Assignment jobs_progress_assign(std::int32_t progress);
Assignment execution_claims_epoch_assign(std::optional<std::int64_t> epoch);
Assignment topic_deliveries_lease_expires_at_assign(std::int64_t at);
Assignment topic_deliveries_delivered_at_assign(std::int64_t at);
Assignment distributed_locks_expires_at_assign(std::int64_t at);
Assignment workers_status_assign(std::string status);

// Lists of both dialects.
SetList jobs_start_set(JobStatus status, std::int64_t started_at);
SetList jobs_state_set(JobStatus status, std::int64_t scheduled_at, std::optional<std::int64_t> started_at,
                       std::optional<std::int64_t> completed_at, std::optional<std::string> error);
SetList jobs_state_cancel_set(JobStatus status, std::int64_t scheduled_at, std::optional<std::int64_t> started_at,
                              std::optional<std::int64_t> completed_at, std::optional<std::string> error,
                              std::int32_t cancel_requested);
SetList jobs_retry_set(JobStatus status, std::int64_t scheduled_at, std::int32_t retry_increment,
                       std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                       std::optional<std::string> error);
SetList jobs_reschedule_payload_set(std::int64_t scheduled_at, Blob payload);
SetList periodic_tasks_run_times_set(std::int64_t last_run, std::int64_t next_run);
SetList dashboard_settings_value_set(std::string value, std::int64_t updated_at);
SetList workers_heartbeat_set(std::int64_t last_heartbeat, std::optional<std::string> resource_health);
SetList execution_claims_claim_set(std::string worker_id, std::int64_t claimed_at, std::optional<std::int64_t> epoch);
SetList topics_upsert_set(std::string mode, std::optional<std::int64_t> retention_ms);
SetList topic_deliveries_upsert_set(bool acked, std::int32_t attempts_increment, std::int64_t lease_expires_at,
                                    std::int64_t delivered_at);

struct SubscriptionUpsertValues {
    std::string task_name;
    std::string queue;
    bool durable = false;
    std::optional<std::string> owner_worker_id;
    std::optional<std::int32_t> priority;
    std::optional<std::int32_t> max_retries;
    std::optional<std::int64_t> timeout_ms;
    std::string mode;
};
SetList topic_subscriptions_upsert_set(const SubscriptionUpsertValues& v);

// PostgreSQL only: the SQLite store writes these rows whole with REPLACE INTO.
SetList distributed_locks_owner_set(std::string owner_id, std::int64_t acquired_at, std::int64_t expires_at);
SetList queue_state_upsert_set(bool paused, std::int64_t paused_at);
SetList rate_limits_upsert_set(std::string key, double tokens, double max_tokens, double refill_rate,
                               std::int64_t last_refill);

struct PeriodicUpsertValues {
    std::string name;
    std::string task_name;
    std::string cron_expr;
    std::optional<Blob> args;    // optional: absent keeps the stored value
    std::optional<Blob> kwargs;  // optional
    std::string queue;
    bool enabled = true;
    std::int64_t next_run = 0;
    std::optional<std::string> timezone;  // optional
};
// last_run is not written: registering a periodic task again keeps the time of its last run.
SetList periodic_tasks_upsert_set(const PeriodicUpsertValues& v);
// last_failure_at, opened_at and half_open_at are optional: absent keeps the stored value.
SetList circuit_breakers_upsert_set(const CircuitBreakerState& s);

}  // namespace kestro::sql
