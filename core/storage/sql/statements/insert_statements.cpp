/*
 * Turns row structs into INSERT statements: insert_values(r) supplies the columns and values, and
 * an optional tail decides what a key conflict does. Single rows go through plain, or through
 * replace_or_upsert where SQLite is to replace the whole row. The PostgreSQL batches gather one
 * record per row into InsertRows and fall back to a harmless SELECT when the list is empty. The
 * batch builders do not check the row limits, so callers must split long lists first.
 */
#include "core/storage/sql/statements/insert_statements.hpp"

#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/fragments/conflict_tails.hpp"

namespace kestro::sql {

namespace {

// A tail is written the same way for both dialects, so only clauses that both can parse may be
// passed for a statement that also runs on SQLite.
Statement plain(Dialect d, std::string_view table, InsertRecord record, std::optional<Expr> tail = std::nullopt) {
    return render(d, Insert{table, std::move(record), "INSERT INTO", std::move(tail)});
}

// SQLite: REPLACE INTO; PostgreSQL: INSERT with the table's conflict tail.
Statement replace_or_upsert(Dialect d, std::string_view table, InsertRecord record, Expr pg_tail) {
    // The caller has built pg_tail for either dialect, and it is dropped here. REPLACE settles a
    // conflict by deleting the row it collides with, on the primary key or on another unique
    // index, before it inserts.
    if (d == Dialect::Sqlite) return render(d, Insert{table, std::move(record), "REPLACE INTO", std::nullopt});
    return plain(d, table, std::move(record), std::move(pg_tail));
}

// Batches carry no placeholders when empty; a fixed text that changes nothing may be cached.
Statement empty_batch(std::string_view table) {
    Writer w(Dialect::Postgres);
    // An INSERT without a VALUES tuple would be a syntax error. This runs normally, returns no
    // rows and writes nothing.
    w.raw("SELECT 1 FROM ").ident(table).raw(" WHERE 1=0");
    return std::move(w).finish();
}

}  // namespace

Statement job_errors_insert_row_sql(Dialect d, const JobError& r) { return plain(d, "job_errors", insert_values(r)); }
Statement dead_letter_insert_row_sql(Dialect d, const DeadLetterRow& r) {
    return plain(d, "dead_letter", insert_values(r));
}
Statement archived_jobs_insert_row_sql(Dialect d, const ArchivedJobRow& r) {
    return plain(d, "archived_jobs", insert_values(r));
}
Statement task_metrics_insert_row_sql(Dialect d, const MetricEntry& r) {
    return plain(d, "task_metrics", insert_values(r));
}
Statement task_logs_insert_row_sql(Dialect d, const LogEntry& r) { return plain(d, "task_logs", insert_values(r)); }
Statement replay_history_insert_row_sql(Dialect d, const ReplayHistoryEntry& r) {
    return plain(d, "replay_history", insert_values(r));
}
Statement job_dependencies_insert_row_sql(Dialect d, const JobDependencyRow& r) {
    return plain(d, "job_dependencies", insert_values(r));
}
Statement job_steps_insert_row_sql(Dialect d, const JobStepRow& r) {
    return plain(d, job_steps::kTable, insert_values(r));
}
Statement topic_messages_insert_row_sql(Dialect d, const TopicMessageRow& r) {
    return plain(d, topic_messages::kTable, insert_values(r));
}
Statement jobs_insert_row_sql(Dialect d, const NewJobRow& r) { return plain(d, "jobs", insert_values(r)); }
Statement execution_claims_insert_row_sql(Dialect d, const ExecutionClaimRow& r) {
    return plain(d, execution_claims::kTable, insert_values(r));
}

Statement jobs_insert_or_empty_select_sql(std::span<const NewJobRow> rows) {
    if (rows.empty()) return empty_batch("jobs");
    // No conflict tail: one duplicate key fails the statement, and none of the batch's rows is
    // inserted.
    InsertRows batch{"jobs", {}, std::nullopt};
    batch.rows.reserve(rows.size());
    for (const auto& r : rows) batch.rows.push_back(insert_values(r));
    return render(Dialect::Postgres, batch);
}

namespace {
// The table name and Row must belong together: insert_values is chosen by the type of Row, while
// the name is passed separately and is not checked against it.
template <class Row>
Statement insert_rows_pg(std::string_view table, std::span<const Row> rows) {
    if (rows.empty()) return empty_batch(table);
    InsertRows batch{table, {}, std::nullopt};
    batch.rows.reserve(rows.size());
    for (const auto& r : rows) batch.rows.push_back(insert_values(r));
    return render(Dialect::Postgres, batch);
}
}  // namespace

Statement archived_jobs_insert_rows_sql_pg(std::span<const ArchivedJobRow> rows) {
    return insert_rows_pg("archived_jobs", rows);
}
Statement task_metrics_insert_rows_sql_pg(std::span<const MetricEntry> rows) {
    return insert_rows_pg("task_metrics", rows);
}

Statement execution_claims_insert_if_absent_sql(const ExecutionClaimRow& r) {
    return execution_claims_insert_if_absent_sql(Dialect::Postgres, r);
}
// Uses plain on SQLite too, because REPLACE INTO would overwrite the claim that another worker
// already holds.
Statement execution_claims_insert_if_absent_sql(Dialect d, const ExecutionClaimRow& r) {
    return plain(d, execution_claims::kTable, insert_values(r), execution_claims_insert_or_ignore());
}

Statement execution_claims_batch_insert_returning_sql(std::span<const ExecutionClaimRow> rows) {
    if (rows.empty()) return empty_batch(execution_claims::kTable);
    InsertRows batch{execution_claims::kTable, {}, std::nullopt};
    batch.rows.reserve(rows.size());
    for (const auto& r : rows) batch.rows.push_back(insert_values(r));
    // PostgreSQL wants the conflict clause before RETURNING, and RETURNING reports inserted rows
    // only: of three claims where one job is already claimed, two rows come back. The caller must
    // therefore match by job_id, not by position.
    batch.tail = Expr{[ignore = execution_claims_insert_or_ignore()](Writer& w) {
        ignore.write(w);
        w.raw(" ");
        write_execution_claims_returning_job_id_epoch_sql(w);
    }};
    return render(Dialect::Postgres, batch);
}

// The tail is built from the row as well, since the columns it updates depend on which optional
// values are present.
Statement queue_state_replace_row_sql(Dialect d, const QueueStateRow& r) {
    return replace_or_upsert(d, "queue_state", insert_values(r), queue_state_upsert(r));
}
Statement rate_limits_replace_row_sql(Dialect d, const RateLimitRow& r) {
    return replace_or_upsert(d, "rate_limits", insert_values(r), rate_limits_upsert(r));
}
Statement periodic_tasks_replace_row_sql(Dialect d, const PeriodicEntry& r) {
    return replace_or_upsert(d, "periodic_tasks", insert_values(r), periodic_tasks_upsert(r));
}
Statement circuit_breakers_replace_row_sql(Dialect d, const CircuitBreakerState& r) {
    return replace_or_upsert(d, "circuit_breakers", insert_values(r), circuit_breakers_upsert(r));
}
Statement workers_replace_row_sql(Dialect d, const WorkerRow& r) {
    return replace_or_upsert(d, "workers", insert_values(r), workers_upsert(r));
}
// The tail never updates, so on PostgreSQL a changed-row count of 0 means that the lock name
// already had a row.
Statement distributed_locks_acquire_row_sql(Dialect d, const DistributedLockRow& r) {
    return replace_or_upsert(d, "distributed_locks", insert_values(r), distributed_locks_insert_or_ignore());
}

// Goes through plain, so SQLite also updates the stored row in place instead of deleting and
// reinserting it; columns that the tail does not set keep their values.
Statement topic_deliveries_upsert_row_sql(Dialect d, const TopicDeliveryRow& r) {
    return plain(d, "topic_deliveries", insert_values(r), topic_deliveries_upsert(r));
}
Statement topic_subscriptions_upsert_row_sql(Dialect d, const NewSubscriptionRow& r) {
    return plain(d, "topic_subscriptions", insert_values(r), topic_subscriptions_upsert(r));
}
Statement topics_upsert_row_sql(Dialect d, const TopicRow& r) {
    return plain(d, topics::kTable, insert_values(r), topics_upsert(r));
}
Statement dashboard_settings_upsert_row_sql(Dialect d, const SettingRow& r) {
    return plain(d, "dashboard_settings", insert_values(r), dashboard_settings_upsert(r));
}
Statement dashboard_settings_insert_if_absent_sql(Dialect d, const SettingRow& r) {
    return plain(d, "dashboard_settings", insert_values(r), dashboard_settings_insert_or_ignore());
}

}  // namespace kestro::sql
