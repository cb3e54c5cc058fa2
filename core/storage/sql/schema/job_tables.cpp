/*
 * Describes the job database as compile-time constants and hands them out as spans and named table
 * definitions; nothing here runs SQL. The column arrays feed kBaseTables, kBaseAddedColumns lists
 * columns to be added to those tables afterwards, and kBaseIndexes refers to columns from both, so
 * the lists only work in the order tables, added columns, indexes. Four further tables stand
 * outside the base list under names of their own. The runners skip a migration whose name is
 * already recorded, so an edit to these arrays reaches new databases but not those that have run
 * the migration.
 */
#include "core/storage/sql/schema/job_tables.hpp"

#include <cstdint>
#include <string_view>

namespace kestro::sql::schema {

namespace {

using T = ColumnType;
constexpr bool NN = true;   // NOT NULL
constexpr bool PK = true;   // PRIMARY KEY
// Fills the default's place in rows that must go on to the fifth field, the primary-key flag.
constexpr NoDefault none{};
// Gives a literal the 64-bit type, so the default of a BigInteger column is a std::int64_t and not
// a plain int.
constexpr std::int64_t big(std::int64_t v) { return v; }

// Columns 1 to 22 of `jobs`, shared with `archived_jobs`.
#define KESTRO_JOB_BASE_COLUMNS                                        \
    {"id", T::Text, NN, none, PK},                                     \
    {"queue", T::Text, NN, std::string_view("default")},               \
    {"task_name", T::Text, NN},                                        \
    {"payload", T::Blob, NN},                                          \
    {"status", T::Integer, NN, std::int32_t{0}},                       \
    {"priority", T::Integer, NN, std::int32_t{0}},                     \
    {"created_at", T::BigInteger, NN},                                 \
    {"scheduled_at", T::BigInteger, NN},                               \
    {"started_at", T::BigInteger},                                     \
    {"completed_at", T::BigInteger},                                   \
    {"retry_count", T::Integer, NN, std::int32_t{0}},                  \
    {"max_retries", T::Integer, NN, std::int32_t{3}},                  \
    {"result", T::Blob},                                               \
    {"error", T::Text},                                                \
    {"timeout_ms", T::BigInteger, NN, big(300000)},                    \
    {"unique_key", T::Text},                                           \
    {"progress", T::Integer},                                          \
    {"metadata", T::Text},                                             \
    {"notes", T::Text},                                                \
    {"cancel_requested", T::Integer, NN, std::int32_t{0}},             \
    {"expires_at", T::BigInteger},                                     \
    {"result_ttl_ms", T::BigInteger}

// has_deps stands outside the shared macro because archived_jobs does not carry it. The timestamps
// created_at and scheduled_at have no default, so an insert must supply both, while an omitted
// timeout_ms becomes 300000, which is five minutes.
constexpr ColumnDef kJobs[] = {
    KESTRO_JOB_BASE_COLUMNS,
    {"has_deps", T::Boolean, NN, false},
};

// One column narrower than `jobs`, 22 against 23, and the added columns widen the gap. Rows moved
// between the two tables therefore need explicit column lists; SELECT * would not line up.
constexpr ColumnDef kArchivedJobs[] = {KESTRO_JOB_BASE_COLUMNS};
#undef KESTRO_JOB_BASE_COLUMNS

// The row has an id of its own and original_job_id is not unique, so one job may appear here more
// than once. Unlike in `jobs`, queue and retry_count have no default and must be copied in by the
// insert.
constexpr ColumnDef kDeadLetter[] = {
    {"id", T::Text, NN, none, PK},
    {"original_job_id", T::Text, NN},
    {"queue", T::Text, NN},
    {"task_name", T::Text, NN},
    {"payload", T::Blob, NN},
    {"error", T::Text},
    {"retry_count", T::Integer, NN},
    {"failed_at", T::BigInteger, NN},
    {"metadata", T::Text},
    {"notes", T::Text},
    {"priority", T::Integer, NN, std::int32_t{0}},
    {"max_retries", T::Integer, NN, std::int32_t{3}},
    {"timeout_ms", T::BigInteger, NN, big(300000)},
    {"result_ttl_ms", T::BigInteger},
};

// One row per key. The amounts are Double so that a fraction of a token survives between refills,
// and no column has a default, so an insert must give all five.
constexpr ColumnDef kRateLimits[] = {
    {"key", T::Text, NN, none, PK},
    {"tokens", T::Double, NN},
    {"max_tokens", T::Double, NN},
    {"refill_rate", T::Double, NN},
    {"last_refill", T::BigInteger, NN},
};

// last_run may be null for a task that has not run yet, but next_run may not: a new row needs its
// first due time worked out before it is inserted.
constexpr ColumnDef kPeriodicTasks[] = {
    {"name", T::Text, NN, none, PK},
    {"task_name", T::Text, NN},
    {"cron_expr", T::Text, NN},
    {"args", T::Blob},
    {"kwargs", T::Blob},
    {"queue", T::Text, NN, std::string_view("default")},
    {"enabled", T::Boolean, NN, true},
    {"last_run", T::BigInteger},
    {"next_run", T::BigInteger, NN},
};

// Keyed by its own id, so a job can have one row for each failed attempt. No foreign key is
// declared, so deleting the job does not remove these rows.
constexpr ColumnDef kJobErrors[] = {
    {"id", T::Text, NN, none, PK},
    {"job_id", T::Text, NN},
    {"attempt", T::Integer, NN},
    {"error", T::Text, NN},
    {"failed_at", T::BigInteger, NN},
};

// Each row is one edge of the dependency graph. The key is the id and not the pair, so the table
// itself accepts the same edge twice.
constexpr ColumnDef kJobDependencies[] = {
    {"id", T::Text, NN, none, PK},
    {"job_id", T::Text, NN},
    {"depends_on_job_id", T::Text, NN},
};

// An insert that leaves out succeeded is recorded as a success, so a failed run has to set it to
// false explicitly.
constexpr ColumnDef kTaskMetrics[] = {
    {"id", T::Text, NN, none, PK},
    {"task_name", T::Text, NN},
    {"job_id", T::Text, NN},
    {"wall_time_ns", T::BigInteger, NN},
    {"memory_bytes", T::BigInteger, NN, big(0)},
    {"succeeded", T::Boolean, NN, true},
    {"recorded_at", T::BigInteger, NN},
};

// Results and errors are nullable on both sides, since either run may have ended with only one of
// the two.
constexpr ColumnDef kReplayHistory[] = {
    {"id", T::Text, NN, none, PK},
    {"original_job_id", T::Text, NN},
    {"replay_job_id", T::Text, NN},
    {"replayed_at", T::BigInteger, NN},
    {"original_result", T::Blob},
    {"replay_result", T::Blob},
    {"original_error", T::Text},
    {"replay_error", T::Text},
};

// task_name is stored beside job_id, so a log row still tells which task wrote it once the job's
// own row is gone.
constexpr ColumnDef kTaskLogs[] = {
    {"id", T::Text, NN, none, PK},
    {"job_id", T::Text, NN},
    {"task_name", T::Text, NN},
    {"level", T::Text, NN, std::string_view("info")},
    {"message", T::Text, NN},
    {"extra", T::Text},
    {"logged_at", T::BigInteger, NN},
};

// The five half_open columns from half_open_max_probes on appear again in kBaseAddedColumns; keep
// types and defaults equal in both places, or new and upgraded databases will differ. The default
// window of 60000 ms is one minute, the cooldown of 300000 ms five minutes.
constexpr ColumnDef kCircuitBreakers[] = {
    {"task_name", T::Text, NN, none, PK},
    {"state", T::Integer, NN, std::int32_t{0}},
    {"failure_count", T::Integer, NN, std::int32_t{0}},
    {"last_failure_at", T::BigInteger},
    {"opened_at", T::BigInteger},
    {"half_open_at", T::BigInteger},
    {"threshold", T::Integer, NN, std::int32_t{5}},
    {"window_ms", T::BigInteger, NN, big(60000)},
    {"cooldown_ms", T::BigInteger, NN, big(300000)},
    {"half_open_max_probes", T::Integer, NN, std::int32_t{5}},
    {"half_open_success_rate", T::Double, NN, 0.8},
    {"half_open_probe_count", T::Integer, NN, std::int32_t{0}},
    {"half_open_success_count", T::Integer, NN, std::int32_t{0}},
    {"half_open_failure_count", T::Integer, NN, std::int32_t{0}},
};

// Only four columns are created here. The other eight, from tags to pool_type, come from
// kBaseAddedColumns even on a new database, so the table is complete only after that step.
constexpr ColumnDef kWorkers[] = {
    {"worker_id", T::Text, NN, none, PK},
    {"last_heartbeat", T::BigInteger, NN},
    {"queues", T::Text, NN, std::string_view("default")},
    {"status", T::Text, NN, std::string_view("active")},
};

// paused_at is nullable, so a queue that is not paused needs no made-up time.
constexpr ColumnDef kQueueState[] = {
    {"queue_name", T::Text, NN, none, PK},
    {"paused", T::Boolean, NN, false},
    {"paused_at", T::BigInteger},
};

// The name is the primary key, so a second insert for a held lock conflicts instead of creating a
// second owner. expires_at is required: no lock can be stored without an end.
constexpr ColumnDef kDistributedLocks[] = {
    {"lock_name", T::Text, NN, none, PK},
    {"owner_id", T::Text, NN},
    {"acquired_at", T::BigInteger, NN},
    {"expires_at", T::BigInteger, NN},
};

// With job_id as the key a job has at most one claim. When two workers insert a claim for the same
// job, the second insert hits the key.
constexpr ColumnDef kExecutionClaims[] = {
    {"job_id", T::Text, NN, none, PK},
    {"worker_id", T::Text, NN},
    {"claimed_at", T::BigInteger, NN},
};

// value cannot be null, so a setting without a value is expressed by having no row.
constexpr ColumnDef kDashboardSettings[] = {
    {"key", T::Text, NN, none, PK},
    {"value", T::Text, NN},
    {"updated_at", T::BigInteger, NN},
};

// priority, max_retries and timeout_ms are nullable and have no default, unlike their namesakes in
// `jobs`. A null therefore stays distinct from an explicit number: max_retries left out here is
// null, whereas in `jobs` it would be 3.
constexpr ColumnDef kTopicSubscriptions[] = {
    {"topic", T::Text, NN},
    {"subscription_name", T::Text, NN},
    {"task_name", T::Text, NN},
    {"queue", T::Text, NN, std::string_view("default")},
    {"active", T::Boolean, NN, true},
    {"durable", T::Boolean, NN, true},
    {"owner_worker_id", T::Text},
    {"created_at", T::BigInteger, NN},
    {"priority", T::Integer},
    {"max_retries", T::Integer},
    {"timeout_ms", T::BigInteger},
};
// Two subscriptions may share a name if their topics differ. With topic first, the key's index
// also serves lookups by topic alone, but not by subscription_name alone.
constexpr std::string_view kTopicSubscriptionsKey[] = {"topic", "subscription_name"};

// Only topic_subscriptions passes a third field, its composite key; the other tables mark a single
// column as primary key in their column array. An entry that does neither would have no key at
// all.
constexpr TableDef kBaseTables[] = {
    {"jobs", kJobs},
    {"dead_letter", kDeadLetter},
    {"rate_limits", kRateLimits},
    {"periodic_tasks", kPeriodicTasks},
    {"job_errors", kJobErrors},
    {"job_dependencies", kJobDependencies},
    {"task_metrics", kTaskMetrics},
    {"replay_history", kReplayHistory},
    {"task_logs", kTaskLogs},
    {"circuit_breakers", kCircuitBreakers},
    {"workers", kWorkers},
    {"queue_state", kQueueState},
    {"archived_jobs", kArchivedJobs},
    {"distributed_locks", kDistributedLocks},
    {"execution_claims", kExecutionClaims},
    {"dashboard_settings", kDashboardSettings},
    {"topic_subscriptions", kTopicSubscriptions, kTopicSubscriptionsKey},
};

// Several entries repeat a column that the base arrays already create, such as cancel_requested in
// `jobs`. On a new SQLite database that ADD COLUMN fails as a duplicate, which the statement's
// tolerance absorbs; on PostgreSQL IF NOT EXISTS skips it. Every NOT NULL entry here carries a
// default and a new one must too, because SQLite refuses to add such a column without a non-null
// default and PostgreSQL cannot fill existing rows.
constexpr AddedColumn kBaseAddedColumns[] = {
    {"jobs", {"cancel_requested", T::Integer, NN, std::int32_t{0}}},
    {"jobs", {"expires_at", T::BigInteger}},
    {"jobs", {"result_ttl_ms", T::BigInteger}},
    {"dead_letter", {"priority", T::Integer, NN, std::int32_t{0}}},
    {"dead_letter", {"max_retries", T::Integer, NN, std::int32_t{3}}},
    {"dead_letter", {"timeout_ms", T::BigInteger, NN, big(300000)}},
    {"dead_letter", {"result_ttl_ms", T::BigInteger}},
    {"workers", {"tags", T::Text}},
    {"workers", {"resources", T::Text}},
    {"workers", {"resource_health", T::Text}},
    {"workers", {"threads", T::Integer, NN, std::int32_t{0}}},
    {"workers", {"started_at", T::BigInteger}},
    {"workers", {"hostname", T::Text}},
    {"workers", {"pid", T::Integer}},
    {"workers", {"pool_type", T::Text}},
    {"periodic_tasks", {"timezone", T::Text}},
    {"jobs", {"namespace", T::Text}},
    {"circuit_breakers", {"half_open_max_probes", T::Integer, NN, std::int32_t{5}}},
    {"circuit_breakers", {"half_open_success_rate", T::Double, NN, 0.8}},
    {"circuit_breakers", {"half_open_probe_count", T::Integer, NN, std::int32_t{0}}},
    {"circuit_breakers", {"half_open_success_count", T::Integer, NN, std::int32_t{0}}},
    {"circuit_breakers", {"half_open_failure_count", T::Integer, NN, std::int32_t{0}}},
    {"dead_letter", {"namespace", T::Text}},
    {"archived_jobs", {"namespace", T::Text}},
    {"jobs", {"notes", T::Text}},
    {"dead_letter", {"notes", T::Text}},
    {"archived_jobs", {"notes", T::Text}},
    {"jobs", {"has_deps", T::Boolean, NN, false}},
    {"dead_letter", {"dlq_retry_count", T::Integer, NN, std::int32_t{0}}},
    {"topic_subscriptions", {"priority", T::Integer}},
    {"topic_subscriptions", {"max_retries", T::Integer}},
    {"topic_subscriptions", {"timeout_ms", T::BigInteger}},
    {"jobs", {"topic", T::Text}},
    {"jobs", {"subscription_name", T::Text}},
    {"dead_letter", {"topic", T::Text}},
    {"dead_letter", {"subscription_name", T::Text}},
};

// Index column lists.
constexpr IndexColumn kDequeue[] = {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}};
// These lists are shared: this one serves both `jobs` and `archived_jobs`. Changing a list changes
// every index that names it.
constexpr IndexColumn kStatus[] = {{"status"}};
// Holds the key alone, so the base index compares keys across all queues, tasks and namespaces.
constexpr IndexColumn kUniqueKey[] = {{"unique_key"}};
// Shared by the indexes on job_errors, job_dependencies and task_logs.
constexpr IndexColumn kJobId[] = {{"job_id"}};
// Counterpart of kJobId for job_dependencies: together they let an edge be found from either end.
constexpr IndexColumn kDependsOn[] = {{"depends_on_job_id"}};
constexpr IndexColumn kTaskName[] = {{"task_name"}};
constexpr IndexColumn kRecordedAt[] = {{"recorded_at"}};
constexpr IndexColumn kOriginalJobId[] = {{"original_job_id"}};
constexpr IndexColumn kLoggedAt[] = {{"logged_at"}};
constexpr IndexColumn kCompletedAt[] = {{"completed_at"}};
// Column order matters: this serves a filter on queue, or on queue and status, but not one on
// status alone, which has kStatus.
constexpr IndexColumn kQueueStatus[] = {{"queue"}, {"status"}};
constexpr IndexColumn kExpiresAt[] = {{"expires_at"}};
constexpr IndexColumn kClaimedAt[] = {{"claimed_at"}};
constexpr IndexColumn kFailedAt[] = {{"failed_at"}};
constexpr IndexColumn kTaskStatus[] = {{"task_name"}, {"status"}};
constexpr IndexColumn kNamespace[] = {{"namespace"}};
constexpr IndexColumn kCreatedAt[] = {{"created_at"}};
constexpr IndexColumn kOwner[] = {{"owner_worker_id"}};
// status comes last, so jobs of one subscription can be counted or picked by status within a
// single index range.
constexpr IndexColumn kSubscriptionStatus[] = {{"topic"}, {"subscription_name"}, {"status"}};
constexpr IndexColumn kSubscription[] = {{"topic"}, {"subscription_name"}};

// The fourth field makes an index unique and the fifth limits it to rows that match a predicate.
// In idx_jobs_unique_key two jobs with key "a" and status 0 and 1 collide, while one with status 2
// is outside the index and leaves the key free; null keys are not covered either. A query can use
// a partial index only if its own conditions imply the predicate. The namespace, topic and
// subscription_name columns exist only in kBaseAddedColumns, so those must be added before these
// indexes are created.
constexpr IndexDef kBaseIndexes[] = {
    {"idx_jobs_dequeue", "jobs", kDequeue},
    {"idx_jobs_status", "jobs", kStatus},
    {"idx_jobs_unique_key", "jobs", kUniqueKey, true, R"("unique_key" IS NOT NULL AND "status" IN (0, 1))"},
    {"idx_job_errors_job_id", "job_errors", kJobId},
    {"idx_job_deps_job_id", "job_dependencies", kJobId},
    {"idx_job_deps_depends_on", "job_dependencies", kDependsOn},
    {"idx_task_metrics_task_name", "task_metrics", kTaskName},
    {"idx_task_metrics_recorded_at", "task_metrics", kRecordedAt},
    {"idx_replay_original", "replay_history", kOriginalJobId},
    {"idx_task_logs_job_id", "task_logs", kJobId},
    {"idx_task_logs_recorded", "task_logs", kLoggedAt},
    {"idx_archived_jobs_completed", "archived_jobs", kCompletedAt},
    {"idx_archived_jobs_status", "archived_jobs", kStatus},
    {"idx_archived_jobs_queue_status", "archived_jobs", kQueueStatus},
    {"idx_distributed_locks_expires", "distributed_locks", kExpiresAt},
    {"idx_execution_claims_claimed", "execution_claims", kClaimedAt},
    {"idx_dead_letter_failed_at", "dead_letter", kFailedAt},
    {"idx_dead_letter_task", "dead_letter", kTaskName},
    {"idx_jobs_task_status", "jobs", kTaskStatus},
    {"idx_jobs_expires_at", "jobs", kExpiresAt, false, R"("expires_at" IS NOT NULL)"},
    {"idx_jobs_namespace", "jobs", kNamespace, false, R"("namespace" IS NOT NULL)"},
    {"idx_archived_jobs_created_at", "archived_jobs", kCreatedAt},
    {"idx_archived_jobs_namespace", "archived_jobs", kNamespace},
    {"idx_topic_subs_owner", "topic_subscriptions", kOwner, false, R"("owner_worker_id" IS NOT NULL)"},
    {"idx_jobs_subscription_status", "jobs", kSubscriptionStatus, false, R"("subscription_name" IS NOT NULL)"},
    {"idx_dead_letter_subscription", "dead_letter", kSubscription, false, R"("subscription_name" IS NOT NULL)"},
};

// Holds a message once, however many subscriptions its topic has; the state of each subscription
// is kept in topic_deliveries. A null expires_at means the row carries no expiry time.
constexpr ColumnDef kTopicMessages[] = {
    {"id", T::Text, NN, none, PK},
    {"topic", T::Text, NN},
    {"payload", T::Blob, NN},
    {"metadata", T::Text},
    {"notes", T::Text},
    {"created_at", T::BigInteger, NN},
    {"expires_at", T::BigInteger},
};

// retention_ms is nullable, so a topic without a limit is told apart from one with a limit of 0.
constexpr ColumnDef kTopics[] = {
    {"name", T::Text, NN, none, PK},
    {"mode", T::Text, NN, std::string_view("log")},
    {"retention_ms", T::BigInteger},
    {"created_at", T::BigInteger, NN},
};

// lease_expires_at starts at 0 and not at null, so a plain comparison with the current time treats
// a fresh row as unleased. With null the comparison would yield null and the row would drop out of
// the result.
constexpr ColumnDef kTopicDeliveries[] = {
    {"topic", T::Text, NN},
    {"subscription_name", T::Text, NN},
    {"message_id", T::Text, NN},
    {"acked", T::Boolean, NN, false},
    {"attempts", T::Integer, NN, std::int32_t{0}},
    {"lease_expires_at", T::BigInteger, NN, big(0)},
    {"delivered_at", T::BigInteger, NN, big(0)},
};
// One row per message and subscription. The leading pair lets all deliveries of one subscription
// be read as one key range.
constexpr std::string_view kTopicDeliveriesKey[] = {"topic", "subscription_name", "message_id"};

// result may be null while result_len may not: a step without a result has length 0. The primary
// key is id alone, so this definition puts no limit on rows that share job_id and step_key.
constexpr ColumnDef kJobSteps[] = {
    {"id", T::Text, NN, none, PK},
    {"job_id", T::Text, NN},
    {"namespace", T::Text},
    {"step_key", T::Text, NN},
    {"seq", T::Integer, NN},
    {"kind", T::Text, NN, std::string_view("run")},
    {"result", T::SizedBlob1},
    {"result_len", T::Integer, NN, std::int32_t{0}},
    {"wake_at", T::BigInteger},
    {"created_at", T::BigInteger, NN},
};

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declarations in
// the header give these four external linkage, so that include must stay.
const TableDef kTopicMessagesTable{"topic_messages", kTopicMessages};
const TableDef kTopicsTable{"topics", kTopics};
// The composite key has to be passed here, since no column of kTopicDeliveries is marked as
// primary key.
const TableDef kTopicDeliveriesTable{"topic_deliveries", kTopicDeliveries, kTopicDeliveriesKey};
const TableDef kJobStepsTable{"job_steps", kJobSteps};

// The spans view arrays with static storage, so callers may keep them for the life of the program.
std::span<const TableDef> base_tables() { return kBaseTables; }
std::span<const AddedColumn> base_added_columns() { return kBaseAddedColumns; }
std::span<const IndexDef> base_indexes() { return kBaseIndexes; }

}  // namespace kestro::sql::schema
