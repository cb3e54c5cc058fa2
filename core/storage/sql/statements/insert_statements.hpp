#pragma once
// Every INSERT and REPLACE statement of the two SQL stores. A row's optional values that hold nothing
// are written DEFAULT on PostgreSQL and left out on SQLite, so each column takes its table default.
#include <cstddef>
#include <span>

#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// The most rows one PostgreSQL batch statement carries; the stores split longer lists.
inline constexpr std::size_t kJobsInsertBatchRows = 50;
inline constexpr std::size_t kClaimsInsertBatchRows = 5000;
// 23 binds a row: 500 rows stay far below PostgreSQL's 65,535 binds a statement.
inline constexpr std::size_t kArchiveInsertBatchRows = 500;

// Plain inserts: a key conflict fails with the database's unique-violation error.
Statement job_errors_insert_row_sql(Dialect d, const JobError& row);
Statement dead_letter_insert_row_sql(Dialect d, const DeadLetterRow& row);
Statement archived_jobs_insert_row_sql(Dialect d, const ArchivedJobRow& row);
Statement task_metrics_insert_row_sql(Dialect d, const MetricEntry& row);
Statement task_logs_insert_row_sql(Dialect d, const LogEntry& row);
Statement replay_history_insert_row_sql(Dialect d, const ReplayHistoryEntry& row);
Statement job_dependencies_insert_row_sql(Dialect d, const JobDependencyRow& row);
Statement job_steps_insert_row_sql(Dialect d, const JobStepRow& row);
Statement topic_messages_insert_row_sql(Dialect d, const TopicMessageRow& row);
Statement jobs_insert_row_sql(Dialect d, const NewJobRow& row);
// On SQLite a second claim of one job fails with a unique violation, which the claim reads as "taken".
Statement execution_claims_insert_row_sql(Dialect d, const ExecutionClaimRow& row);
// A claim unless the job already has one (ON CONFLICT (job_id) DO NOTHING, which SQLite reads too).
Statement execution_claims_insert_if_absent_sql(Dialect d, const ExecutionClaimRow& row);

// PostgreSQL only. Multi-row inserts; an empty list renders SELECT 1 FROM <table> WHERE 1=0.
Statement jobs_insert_or_empty_select_sql(std::span<const NewJobRow> rows);
Statement execution_claims_insert_if_absent_sql(const ExecutionClaimRow& row);
// The archive rows and success metrics of a batch of endings.
Statement archived_jobs_insert_rows_sql_pg(std::span<const ArchivedJobRow> rows);
Statement task_metrics_insert_rows_sql_pg(std::span<const MetricEntry> rows);
// Returns (job_id, epoch) for each claim it inserted; an already claimed job returns no row.
Statement execution_claims_batch_insert_returning_sql(std::span<const ExecutionClaimRow> rows);

// Keyed writes: REPLACE INTO on SQLite (the whole row is replaced, absent values take their default),
// an upsert on PostgreSQL (absent optional values keep the stored value).
Statement queue_state_replace_row_sql(Dialect d, const QueueStateRow& row);
Statement rate_limits_replace_row_sql(Dialect d, const RateLimitRow& row);
// Never writes last_run: SQLite resets it, PostgreSQL keeps it.
Statement periodic_tasks_replace_row_sql(Dialect d, const PeriodicEntry& row);
Statement circuit_breakers_replace_row_sql(Dialect d, const CircuitBreakerState& row);
Statement workers_replace_row_sql(Dialect d, const WorkerRow& row);
// SQLite replaces the row (its caller checked expiry first); PostgreSQL leaves an existing row alone.
Statement distributed_locks_acquire_row_sql(Dialect d, const DistributedLockRow& row);

// Upserts of both dialects.
Statement topic_deliveries_upsert_row_sql(Dialect d, const TopicDeliveryRow& row);
Statement topic_subscriptions_upsert_row_sql(Dialect d, const NewSubscriptionRow& row);
Statement topics_upsert_row_sql(Dialect d, const TopicRow& row);
Statement dashboard_settings_upsert_row_sql(Dialect d, const SettingRow& row);
// Inserts only a missing key; one changed row means written.
Statement dashboard_settings_insert_if_absent_sql(Dialect d, const SettingRow& row);

}  // namespace kestro::sql
