#pragma once
// Insert records: one field per column a row insert writes, in the table's insert column order. An
// optional field that holds nothing is absent (PostgreSQL writes DEFAULT, SQLite leaves the column
// out); no record ever binds NULL. `insert_values` turns each record into the builder's InsertRecord,
// which both the column list and the VALUES tuple are written from.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/job.hpp"
#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/job_steps.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topics.hpp"

namespace kestro::sql {

using OptText = std::optional<std::string_view>;

// A new `jobs` row. Borrows from the job it is built from; lives for one statement.
struct NewJobRow {
    std::string_view id;
    std::string_view queue;
    std::string_view task_name;
    std::span<const std::uint8_t> payload;
    std::int32_t status = 0;
    std::int32_t priority = 0;
    std::int64_t created_at = 0;
    std::int64_t scheduled_at = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::int64_t timeout_ms = 0;
    OptText unique_key;
    OptText metadata;
    OptText notes;
    std::int32_t cancel_requested = 0;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> result_ttl_ms;
    OptText namespace_;
    bool has_deps = false;
    OptText topic;
    OptText subscription_name;
    OptText debounce_key;
    // The statement binds the payload where it lies, uncopied: its writer keeps those bytes alive and
    // unchanged until the statement has run (an enqueue runs its insert at once).
    bool payload_lent = false;

    // A new row never carries a cancel request, whatever the job says; topic and subscription come
    // from the job's notes, read by the caller.
    static NewJobRow from_job(const Job& job, OptText topic, OptText subscription_name);
};

// A finished job in `archived_jobs`: the job's fields less has_deps and debounce_key.
struct ArchivedJobRow {
    std::string_view id;
    std::string_view queue;
    std::string_view task_name;
    std::span<const std::uint8_t> payload;
    std::int32_t status = 0;
    std::int32_t priority = 0;
    std::int64_t created_at = 0;
    std::int64_t scheduled_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::optional<std::span<const std::uint8_t>> result;
    OptText error;
    std::int64_t timeout_ms = 0;
    OptText unique_key;
    std::optional<std::int32_t> progress;
    OptText metadata;
    OptText notes;
    std::int32_t cancel_requested = 0;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> result_ttl_ms;
    OptText namespace_;

    static ArchivedJobRow from_job(const Job& job);
};

// A `dead_letter` row, filled by the dead-letter move.
struct DeadLetterRow {
    std::string_view id;
    std::string_view original_job_id;
    std::string_view queue;
    std::string_view task_name;
    std::span<const std::uint8_t> payload;
    OptText error;
    std::int32_t retry_count = 0;
    std::int64_t failed_at = 0;
    OptText metadata;
    OptText notes;
    std::int32_t priority = 0;
    std::int32_t max_retries = 0;
    std::int64_t timeout_ms = 0;
    std::optional<std::int64_t> result_ttl_ms;
    OptText namespace_;
    std::int32_t dlq_retry_count = 0;
    OptText topic;
    OptText subscription_name;
    bool shed = false;
    OptText origin_job_id;
    OptText job_metadata;

    static DeadLetterRow from_entry(const DeadJobEntry& entry, OptText topic, OptText subscription_name);
};

// A worker registration; also what a registry row reads back as.
struct WorkerRow {
    std::string worker_id;
    std::int64_t last_heartbeat = 0;
    std::string queues;
    std::string status;  // "active" or "draining"
    std::optional<std::string> tags;
    std::optional<std::string> resources;
    std::optional<std::string> resource_health;
    std::int32_t threads = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::string> hostname;
    std::optional<std::int32_t> pid;
    std::optional<std::string> pool_type;
    std::optional<std::string> sdk;
    std::optional<std::string> sdk_version;
    std::optional<std::string> registry_fingerprint;

    bool operator==(const WorkerRow&) const = default;
};

// A subscription registration. `cursor` is not part of it: only the cursor update writes it.
struct NewSubscriptionRow {
    std::string topic;
    std::string subscription_name;
    std::string task_name;
    std::string queue;
    bool active = true;
    bool durable = true;
    std::optional<std::string> owner_worker_id;
    std::int64_t created_at = 0;
    std::optional<std::int32_t> priority;
    std::optional<std::int32_t> max_retries;
    std::optional<std::int64_t> timeout_ms;
    std::string mode;  // "fanout" or "log"

    bool operator==(const NewSubscriptionRow&) const = default;
};

// Rows of the tables whose writes carry every value.
struct JobDependencyRow {
    std::string_view id;
    std::string_view job_id;
    std::string_view depends_on_job_id;
};

struct ExecutionClaimRow {
    std::string_view job_id;
    std::string_view worker_id;
    std::int64_t claimed_at = 0;
    std::optional<std::int64_t> epoch;  // absent when the claim guard was given none
};

struct QueueStateRow {
    std::string_view queue_name;
    bool paused = true;
    std::int64_t paused_at = 0;
};

struct SettingRow {
    std::string key;
    std::string value;
    std::int64_t updated_at = 0;

    bool operator==(const SettingRow&) const = default;
};

struct TopicDeliveryRow {
    std::string_view topic;
    std::string_view subscription_name;
    std::string_view message_id;
    bool acked = false;
    std::int32_t attempts = 1;
    std::int64_t lease_expires_at = 0;
    std::int64_t delivered_at = 0;
};

InsertRecord insert_values(const NewJobRow& row);
InsertRecord insert_values(const ArchivedJobRow& row);
InsertRecord insert_values(const DeadLetterRow& row);
InsertRecord insert_values(const WorkerRow& row);
InsertRecord insert_values(const NewSubscriptionRow& row);
InsertRecord insert_values(const CircuitBreakerState& row);
InsertRecord insert_values(const JobError& row);
InsertRecord insert_values(const MetricEntry& row);
InsertRecord insert_values(const LogEntry& row);
InsertRecord insert_values(const ReplayHistoryEntry& row);
InsertRecord insert_values(const JobDependencyRow& row);
InsertRecord insert_values(const JobStepRow& row);
InsertRecord insert_values(const ExecutionClaimRow& row);
InsertRecord insert_values(const QueueStateRow& row);
InsertRecord insert_values(const RateLimitRow& row);
// Nine columns: a registration never writes last_run.
InsertRecord insert_values(const PeriodicEntry& row);
InsertRecord insert_values(const DistributedLockRow& row);
InsertRecord insert_values(const SettingRow& row);
InsertRecord insert_values(const TopicRow& row);
InsertRecord insert_values(const TopicMessageRow& row);
InsertRecord insert_values(const TopicDeliveryRow& row);

}  // namespace kestro::sql
