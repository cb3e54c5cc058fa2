/*
 * Keeps three lists by hand: the tables with their columns packed into one string each, the named
 * indexes, and the names of the migrations in number order. Each list is built inside an inline
 * function the first time it is called and handed out by const reference, so all sources that
 * include the header share one copy. The lists have to move together: a new migration adds its
 * name to the last one, and whatever it changes in tables or indexes must be carried into the
 * first two, which describe only the end state.
 */
#pragma once
// The schema a fresh database must hold after all migrations, written out by hand (not from the
// definitions the migrations render) so a slip in either shows up as a difference.
// Each column: name, abstract type (text blob blob1 int bigint double bool), NN when NOT NULL,
// the default as written in SQL, PK for a primary-key column.
#include <string>
#include <vector>

namespace kestro::test {

// One table, with its columns as text to be split at ", " and then read word by word. For example
// "queue text NN 'default'" is a column queue of type text, not null, whose default is the SQL
// literal 'default', quotes included. A definition with neither NN nor a default, such as
// "started_at bigint", is a nullable column without one.
struct ExpectedTable {
    std::string name;
    // No single definition may contain ", ", or it would be split in two. Adjacent C++ literals
    // are joined with nothing between them, so each source line of a long table except its last
    // must end in ", ". Without it, "completed_at bigint" and "retry_count int NN 0" would fuse
    // into one broken definition, with no complaint from the compiler.
    std::string columns;  // ", "-separated column definitions
};

// A local static is initialised once, even when several threads make the first call, and being
// const it can be shared by tests without one changing it for the next.
inline const std::vector<ExpectedTable>& expected_tables() {
    // A key over several columns carries PK on each of them: topic_deliveries marks topic,
    // subscription_name and message_id. jobs and archived_jobs look alike but are not the same:
    // the archive has no has_deps, topic, subscription_name or debounce_key, so a column added to
    // one must be weighed for the other and not copied blindly. The table of applied migrations,
    // schema_migrations, is listed like the rest.
    static const std::vector<ExpectedTable> tables = {
        {"jobs",
         "id text NN PK, queue text NN 'default', task_name text NN, payload blob NN, status int NN 0, "
         "priority int NN 0, created_at bigint NN, scheduled_at bigint NN, started_at bigint, completed_at bigint, "
         "retry_count int NN 0, max_retries int NN 3, result blob, error text, timeout_ms bigint NN 300000, "
         "unique_key text, progress int, metadata text, notes text, cancel_requested int NN 0, expires_at bigint, "
         "result_ttl_ms bigint, has_deps bool NN FALSE, namespace text, topic text, subscription_name text, "
         "debounce_key text"},
        {"archived_jobs",
         "id text NN PK, queue text NN 'default', task_name text NN, payload blob NN, status int NN 0, "
         "priority int NN 0, created_at bigint NN, scheduled_at bigint NN, started_at bigint, completed_at bigint, "
         "retry_count int NN 0, max_retries int NN 3, result blob, error text, timeout_ms bigint NN 300000, "
         "unique_key text, progress int, metadata text, notes text, cancel_requested int NN 0, expires_at bigint, "
         "result_ttl_ms bigint, namespace text"},
        {"dead_letter",
         "id text NN PK, original_job_id text NN, queue text NN, task_name text NN, payload blob NN, error text, "
         "retry_count int NN, failed_at bigint NN, metadata text, notes text, priority int NN 0, max_retries int NN 3, "
         "timeout_ms bigint NN 300000, result_ttl_ms bigint, namespace text, dlq_retry_count int NN 0, topic text, "
         "subscription_name text, shed bool NN FALSE, origin_job_id text, job_metadata text"},
        {"job_errors", "id text NN PK, job_id text NN, attempt int NN, error text NN, failed_at bigint NN"},
        {"job_dependencies", "id text NN PK, job_id text NN, depends_on_job_id text NN"},
        {"execution_claims", "job_id text NN PK, worker_id text NN, claimed_at bigint NN, epoch bigint"},
        {"workers",
         "worker_id text NN PK, last_heartbeat bigint NN, queues text NN 'default', status text NN 'active', tags text, "
         "resources text, resource_health text, threads int NN 0, started_at bigint, hostname text, pid int, "
         "pool_type text, sdk text, sdk_version text, registry_fingerprint text"},
        {"circuit_breakers",
         "task_name text NN PK, state int NN 0, failure_count int NN 0, last_failure_at bigint, opened_at bigint, "
         "half_open_at bigint, threshold int NN 5, window_ms bigint NN 60000, cooldown_ms bigint NN 300000, "
         "half_open_max_probes int NN 5, half_open_success_rate double NN 0.8, half_open_probe_count int NN 0, "
         "half_open_success_count int NN 0, half_open_failure_count int NN 0"},
        {"rate_limits",
         "key text NN PK, tokens double NN, max_tokens double NN, refill_rate double NN, last_refill bigint NN"},
        {"distributed_locks", "lock_name text NN PK, owner_id text NN, acquired_at bigint NN, expires_at bigint NN"},
        {"queue_state", "queue_name text NN PK, paused bool NN FALSE, paused_at bigint"},
        {"dashboard_settings", "key text NN PK, value text NN, updated_at bigint NN"},
        {"periodic_tasks",
         "name text NN PK, task_name text NN, cron_expr text NN, args blob, kwargs blob, queue text NN 'default', "
         "enabled bool NN TRUE, last_run bigint, next_run bigint NN, timezone text"},
        {"task_logs",
         "id text NN PK, job_id text NN, task_name text NN, level text NN 'info', message text NN, extra text, "
         "logged_at bigint NN, namespace text"},
        {"task_metrics",
         "id text NN PK, task_name text NN, job_id text NN, wall_time_ns bigint NN, memory_bytes bigint NN 0, "
         "succeeded bool NN TRUE, recorded_at bigint NN, namespace text"},
        {"replay_history",
         "id text NN PK, original_job_id text NN, replay_job_id text NN, replayed_at bigint NN, original_result blob, "
         "replay_result blob, original_error text, replay_error text"},
        {"topic_subscriptions",
         "topic text NN PK, subscription_name text NN PK, task_name text NN, queue text NN 'default', "
         "active bool NN TRUE, durable bool NN TRUE, owner_worker_id text, created_at bigint NN, priority int, "
         "max_retries int, timeout_ms bigint, mode text NN 'fanout', cursor text"},
        {"topic_messages",
         "id text NN PK, topic text NN, payload blob NN, metadata text, notes text, created_at bigint NN, "
         "expires_at bigint"},
        {"topics", "name text NN PK, mode text NN 'log', retention_ms bigint, created_at bigint NN"},
        {"topic_deliveries",
         "topic text NN PK, subscription_name text NN PK, message_id text NN PK, acked bool NN FALSE, "
         "attempts int NN 0, lease_expires_at bigint NN 0, delivered_at bigint NN 0"},
        {"job_steps",
         "id text NN PK, job_id text NN, namespace text, step_key text NN, seq int NN, kind text NN 'run', "
         "result blob1, result_len int NN 0, wake_at bigint, created_at bigint NN"},
        {"schema_migrations", "version text NN PK, applied_at bigint NN"},
    };
    return tables;
}

// Every index after all migrations, by name, with its table and whether it is unique.
struct ExpectedIndex {
    // Enough to identify an index, since both SQLite and PostgreSQL refuse two indexes of one name
    // in the same schema. That is why similar indexes carry their table in the name, as
    // idx_jobs_status and idx_archived_jobs_status do.
    std::string name;
    // Kept apart because the name does not always spell the table out: idx_job_deps_job_id is on
    // job_dependencies, and idx_replay_original on replay_history.
    std::string table;
    // True for an index that also enforces a rule on the rows, as the two on job_steps and
    // idx_jobs_unique_key do. Turning one into a plain index would let duplicates in while queries
    // still worked, so the flag is recorded beside the name.
    bool unique;
};

// Holds only indexes that have a name of their own. Those a database creates by itself for a
// primary key are not listed, so they have to be left out of whatever is compared with this. The
// indexed columns and any WHERE condition are not part of an entry either, so a change to those
// alone needs no edit here.
inline const std::vector<ExpectedIndex>& expected_indexes() {
    // The entries are in no sorted order, so look them up by name and not by position.
    static const std::vector<ExpectedIndex> indexes = {
        {"idx_jobs_dequeue", "jobs", false}, {"idx_jobs_status", "jobs", false},
        {"idx_jobs_unique_key", "jobs", true}, {"idx_job_errors_job_id", "job_errors", false},
        {"idx_job_deps_job_id", "job_dependencies", false}, {"idx_job_deps_depends_on", "job_dependencies", false},
        {"idx_task_metrics_task_name", "task_metrics", false}, {"idx_task_metrics_recorded_at", "task_metrics", false},
        {"idx_replay_original", "replay_history", false}, {"idx_task_logs_job_id", "task_logs", false},
        {"idx_task_logs_recorded", "task_logs", false}, {"idx_archived_jobs_completed", "archived_jobs", false},
        {"idx_archived_jobs_status", "archived_jobs", false}, {"idx_archived_jobs_queue_status", "archived_jobs", false},
        {"idx_distributed_locks_expires", "distributed_locks", false},
        {"idx_execution_claims_claimed", "execution_claims", false}, {"idx_dead_letter_failed_at", "dead_letter", false},
        {"idx_dead_letter_task", "dead_letter", false}, {"idx_jobs_task_status", "jobs", false},
        {"idx_jobs_expires_at", "jobs", false}, {"idx_jobs_namespace", "jobs", false},
        {"idx_archived_jobs_created_at", "archived_jobs", false}, {"idx_archived_jobs_namespace", "archived_jobs", false},
        {"idx_topic_subs_owner", "topic_subscriptions", false}, {"idx_jobs_subscription_status", "jobs", false},
        {"idx_dead_letter_subscription", "dead_letter", false},
        {"idx_jobs_created_at", "jobs", false}, {"idx_dead_letter_namespace", "dead_letter", false},
        {"idx_job_errors_failed_at", "job_errors", false}, {"idx_dead_letter_ttl", "dead_letter", false},
        {"idx_archived_jobs_ttl", "archived_jobs", false}, {"idx_workers_last_heartbeat", "workers", false},
        {"idx_topic_messages_topic_id", "topic_messages", false},
        {"idx_topic_messages_expires_at", "topic_messages", false},
        {"idx_topic_deliveries_sub_lease", "topic_deliveries", false},
        {"idx_task_logs_namespace_logged_at", "task_logs", false},
        {"idx_task_metrics_namespace_recorded_at", "task_metrics", false},
        {"idx_jobs_debounce_key", "jobs", false}, {"idx_dead_letter_retry", "dead_letter", false},
        {"idx_job_steps_job_seq", "job_steps", true}, {"idx_job_steps_job_key", "job_steps", true},
        {"idx_job_steps_job_id", "job_steps", false},
    };
    return indexes;
}

// The numbers run from 0001 to 0017 without a gap. They are padded to four digits so that sorting
// as text gives the numeric order: "0010_debounce" comes after "0009_worker_sdk", where a bare
// "10" would sort before "9".
inline const std::vector<std::string>& expected_migration_names() {
    // A new name goes at the end with the next number, even when its migration leaves the tables
    // and indexes above as they are.
    static const std::vector<std::string> names = {
        "0001_initial", "0002_scaling_indexes", "0003_retention_indexes", "0004_postgres_tuning",
        "0005_topic_messages", "0006_topics", "0007_topic_deliveries", "0008_observability_namespace",
        "0009_worker_sdk", "0010_debounce", "0011_dlq_shed", "0012_worker_registry_fingerprint",
        "0013_job_steps", "0014_dead_letter_origin", "0015_dead_letter_job_metadata", "0016_claim_epoch",
        "0017_unique_key_namespace",
    };
    return names;
}

}  // namespace kestro::test
