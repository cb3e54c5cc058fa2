/*
 * Defines the schema of the job store as an ordered list of named steps, handed out by
 * job_migrations(). A step is a function that takes the dialect flag and returns its statements
 * without running them. Later steps alter or index tables and columns that earlier ones create, so
 * the order of the list matters, as does the order of statements inside a step.
 */
#include "core/storage/sql/schema/job_migrations.hpp"

#include <fmt/format.h>

#include "core/storage/sql/schema/job_tables.hpp"

namespace kestro::sql {

namespace {

using Statements = std::vector<MigrationStatement>;
using T = ColumnType;

std::string ident(std::string_view name) { return quote_identifier(name); }

// id IN (SELECT job_id FROM job_dependencies): true for a job that waits on at least one other.
std::string job_dependencies_backfill_sql() {
    return fmt::format("{} IN (SELECT {} FROM {})", ident("id"), ident("job_id"), ident("job_dependencies"));
}

// Tables come first, then the columns added to them, then the indexes, which may name those
// columns. The has_deps update follows because it reads job_dependencies and writes jobs.
Statements up_0001_initial(bool pg) {
    Statements out;
    for (const TableDef& table : schema::base_tables()) out.push_back(create_table_sql(pg, table));
    for (const AddedColumn& added : schema::base_added_columns())
        out.push_back(alter_table_add_column_sql(pg, added.table, added.column));
    for (const IndexDef& index : schema::base_indexes()) out.push_back(create_index_sql(index));
    // Only pending jobs whose flag disagrees are written, so a rerun changes no row.
    const std::string has_deps = job_dependencies_backfill_sql();
    // The same subquery is the new value and the comparison. A pending job with has_deps false and
    // a dependency row is set to true; on a second run both sides agree and the row is skipped.
    out.push_back(render_update_sql(
        pg, UpdateDef{"jobs", "has_deps", has_deps,
                      fmt::format("{} = 0 AND {} <> ({})", ident("status"), ident("has_deps"), has_deps)}));
    out.push_back(raw_sql(render_drop_table("job_payloads")));
    return out;
}

constexpr IndexColumn kCreatedAt[] = {{"created_at"}};
constexpr IndexColumn kNamespace[] = {{"namespace"}};
// Shared by an index on job_errors and one on dead_letter, so a change here alters both.
constexpr IndexColumn kFailedAt[] = {{"failed_at"}};
constexpr IndexColumn kCompletedAt[] = {{"completed_at"}};
constexpr IndexColumn kLastHeartbeat[] = {{"last_heartbeat"}};
// Topic leads because readers fix the topic and then take a range of ids, which an index in this
// order can serve in one scan.
constexpr IndexColumn kTopicId[] = {{"topic"}, {"id"}};
constexpr IndexColumn kExpiresAt[] = {{"expires_at"}};
// The two columns compared for equality come before the lease end, which is compared as a range.
constexpr IndexColumn kSubLease[] = {{"topic"}, {"subscription_name"}, {"lease_expires_at"}};
constexpr IndexColumn kNamespaceLoggedAt[] = {{"namespace"}, {"logged_at"}};
constexpr IndexColumn kNamespaceRecordedAt[] = {{"namespace"}, {"recorded_at"}};
constexpr IndexColumn kNamespaceDebounce[] = {{"namespace"}, {"debounce_key"}};
constexpr IndexColumn kNamespaceFailedAt[] = {{"namespace"}, {"failed_at"}};
constexpr IndexColumn kJobSeq[] = {{"job_id"}, {"seq"}};
constexpr IndexColumn kJobKey[] = {{"job_id"}, {"step_key"}};
constexpr IndexColumn kJobId[] = {{"job_id"}};

// The flag is unnamed because both dialects get the same statements; the parameter stays so that
// the function fits the migration table.
Statements up_0002_scaling_indexes(bool) {
    return {create_index_sql({"idx_jobs_created_at", "jobs", kCreatedAt}),
            create_index_sql({"idx_dead_letter_namespace", "dead_letter", kNamespace})};
}

// The two TTL indexes hold only rows with a result_ttl_ms. A query has to imply that same
// condition before the planner can use them.
Statements up_0003_retention_indexes(bool) {
    return {
        create_index_sql({"idx_job_errors_failed_at", "job_errors", kFailedAt}),
        create_index_sql({"idx_dead_letter_ttl", "dead_letter", kFailedAt, false, R"("result_ttl_ms" IS NOT NULL)"}),
        create_index_sql({"idx_archived_jobs_ttl", "archived_jobs", kCompletedAt, false, R"("result_ttl_ms" IS NOT NULL)"}),
        create_index_sql({"idx_workers_last_heartbeat", "workers", kLastHeartbeat}),
    };
}

Statements up_0004_postgres_tuning(bool pg) {
    // The step stays in the list for both dialects and simply has no statements here, so whatever
    // runs the list must accept an empty step.
    if (!pg) return {};
    // Table names stay bare so they resolve in the store's schema through the search path.
    constexpr std::string_view kAutovacuum =
        "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02";
    // A fillfactor of 85 leaves 15 percent of a page free on insert, giving updated row versions
    // room on the same page. It applies to pages written from then on, not to those already
    // filled.
    Statements out = {raw_sql(fmt::format("ALTER TABLE {} SET (fillfactor = {})", "jobs", 85)),
                      raw_sql(fmt::format("ALTER TABLE {} SET (fillfactor = {})", "workers", 70))};
    // PostgreSQL vacuums a table once its dead rows pass the threshold plus the scale factor times
    // its row count: for 1,000,000 rows that is 1000 + 0.02 * 1,000,000 = 21,000.
    for (std::string_view table : {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"})
        out.push_back(raw_sql(fmt::format("ALTER TABLE {} SET ({})", table, kAutovacuum)));
    return out;
}

// Subscriptions that already exist take the mode 'fanout' from the default. Their cursor starts as
// NULL, which the cursor conditions treat as behind any message.
Statements up_0005_topic_messages(bool pg) {
    return {
        create_table_sql(pg, schema::kTopicMessagesTable),
        create_index_sql({"idx_topic_messages_topic_id", "topic_messages", kTopicId}),
        create_index_sql({"idx_topic_messages_expires_at", "topic_messages", kExpiresAt}),
        alter_table_add_column_sql(pg, "topic_subscriptions", {"mode", T::Text, true, std::string_view("fanout")}),
        alter_table_add_column_sql(pg, "topic_subscriptions", {"cursor", T::Text}),
    };
}

Statements up_0006_topics(bool pg) { return {create_table_sql(pg, schema::kTopicsTable)}; }

Statements up_0007_topic_deliveries(bool pg) {
    return {create_table_sql(pg, schema::kTopicDeliveriesTable),
            create_index_sql({"idx_topic_deliveries_sub_lease", "topic_deliveries", kSubLease})};
}

// The columns are added before the indexes that name them. Rows logged earlier keep a NULL
// namespace.
Statements up_0008_observability_namespace(bool pg) {
    return {
        alter_table_add_column_sql(pg, "task_logs", {"namespace", T::Text}),
        alter_table_add_column_sql(pg, "task_metrics", {"namespace", T::Text}),
        create_index_sql({"idx_task_logs_namespace_logged_at", "task_logs", kNamespaceLoggedAt}),
        create_index_sql({"idx_task_metrics_namespace_recorded_at", "task_metrics", kNamespaceRecordedAt}),
    };
}

Statements up_0009_worker_sdk(bool pg) {
    return {alter_table_add_column_sql(pg, "workers", {"sdk", T::Text}),
            alter_table_add_column_sql(pg, "workers", {"sdk_version", T::Text})};
}

// The index covers only pending jobs that carry a debounce key, so it stays small and a job drops
// out of it when its status changes.
Statements up_0010_debounce(bool pg) {
    return {alter_table_add_column_sql(pg, "jobs", {"debounce_key", T::Text}),
            create_index_sql({"idx_jobs_debounce_key", "jobs", kNamespaceDebounce, false,
                              R"("debounce_key" IS NOT NULL AND "status" = 0)"})};
}

// The column must exist before the index condition and the update can name it. Stored dead letters
// start as FALSE, then the update marks those shed by admission: an error starting "rate_limit:"
// becomes TRUE, while "timeout" stays FALSE. Rows already marked are skipped by the first term.
Statements up_0011_dlq_shed(bool pg) {
    const Dialect d = dialect_of(pg);
    // Dead letters shed by admission carry these error prefixes; the underscore is escaped so it
    // matches only itself.
    const std::string condition = fmt::format(
        "{shed} = FALSE AND ({error} LIKE {codel} ESCAPE {esc} OR {error} LIKE {rate} ESCAPE {esc})",
        fmt::arg("shed", ident("shed")), fmt::arg("error", ident("error")), fmt::arg("codel", text_literal(d, "codel:%")),
        fmt::arg("rate", text_literal(d, "rate\\_limit:%")), fmt::arg("esc", text_literal(d, "\\")));
    return {
        alter_table_add_column_sql(pg, "dead_letter", {"shed", T::Boolean, true, false}),
        create_index_sql({"idx_dead_letter_retry", "dead_letter", kNamespaceFailedAt, false, R"("shed" = FALSE)"}),
        render_update_sql(pg, UpdateDef{"dead_letter", "shed", "TRUE", condition}),
    };
}

Statements up_0012_worker_registry_fingerprint(bool pg) {
    return {alter_table_add_column_sql(pg, "workers", {"registry_fingerprint", T::Text})};
}

// The two indexes flagged true are unique: within one job neither a sequence number nor a step key
// can occur twice, while different jobs may reuse both.
Statements up_0013_job_steps(bool pg) {
    return {
        create_table_sql(pg, schema::kJobStepsTable),
        create_index_sql({"idx_job_steps_job_seq", "job_steps", kJobSeq, true}),
        create_index_sql({"idx_job_steps_job_key", "job_steps", kJobKey, true}),
        create_index_sql({"idx_job_steps_job_id", "job_steps", kJobId}),
    };
}

Statements up_0014_dead_letter_origin(bool pg) {
    return {alter_table_add_column_sql(pg, "dead_letter", {"origin_job_id", T::Text})};
}

Statements up_0015_dead_letter_job_metadata(bool pg) {
    return {alter_table_add_column_sql(pg, "dead_letter", {"job_metadata", T::Text})};
}

// The column has no default, so claims stored before this step have a NULL epoch and readers must
// allow for it.
Statements up_0016_claim_epoch(bool pg) {
    return {alter_table_add_column_sql(pg, "execution_claims", {"epoch", T::BigInteger})};
}

// A unique index treats NULLs as distinct, so a bare namespace column would admit two jobs with no
// namespace and the same key. COALESCE gives them one common text so that they collide, and the IS
// NULL part keeps them apart from a namespace that really has that text. Only statuses 0 and 1
// hold a key; in any other status the job releases it for reuse.
Statements up_0017_unique_key_namespace(bool pg) {
    // The drop must come first: the new definition has the old name and IF NOT EXISTS.
    return {
        alter_table_add_column_sql(pg, "jobs", {"unique_key", T::Text}),
        raw_sql(render_drop_index("idx_jobs_unique_key")),
        raw_sql("CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
                "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)"),
    };
}

// New steps belong at the end, because a step may rely on everything above it.
constexpr Migration kJobMigrations[] = {
    {"0001_initial", up_0001_initial},
    {"0002_scaling_indexes", up_0002_scaling_indexes},
    {"0003_retention_indexes", up_0003_retention_indexes},
    {"0004_postgres_tuning", up_0004_postgres_tuning},
    {"0005_topic_messages", up_0005_topic_messages},
    {"0006_topics", up_0006_topics},
    {"0007_topic_deliveries", up_0007_topic_deliveries},
    {"0008_observability_namespace", up_0008_observability_namespace},
    {"0009_worker_sdk", up_0009_worker_sdk},
    {"0010_debounce", up_0010_debounce},
    {"0011_dlq_shed", up_0011_dlq_shed},
    {"0012_worker_registry_fingerprint", up_0012_worker_registry_fingerprint},
    {"0013_job_steps", up_0013_job_steps},
    {"0014_dead_letter_origin", up_0014_dead_letter_origin},
    {"0015_dead_letter_job_metadata", up_0015_dead_letter_job_metadata},
    {"0016_claim_epoch", up_0016_claim_epoch},
    {"0017_unique_key_namespace", up_0017_unique_key_namespace},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the life of the
// program.
std::span<const Migration> job_migrations() { return kJobMigrations; }

}  // namespace kestro::sql
