// Exact texts, bind types and cacheability of the insert, topic and coordination statements: a few
// representative statements per family, and every shape that changes the text (absent optional
// values, SQLite lists of zero, one and many values, PostgreSQL batches, REPLACE against upsert).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/topic_selects.hpp"

namespace kestro::sql {
namespace coord_golden {

constexpr Dialect PG = Dialect::Postgres;
constexpr Dialect LITE = Dialect::Sqlite;

// "text int8 bool/null ...": each bind's type, and /null where it binds NULL.
std::string describe(const std::vector<Bind>& binds) {
    // Indexed by the integer value of the bind's type, so the order here must match the
    // enumerators and a new type needs its name at the same position. Without one the lookup would
    // read past the array or give the wrong name.
    static const char* names[] = {"text", "blob", "int4", "int8", "float8", "bool", "text[]", "int4[]", "int8[]"};
    std::string out;
    for (const auto& b : binds) {
        if (!out.empty()) out += ' ';
        out += names[static_cast<int>(b.type)];
        // A typed NULL keeps its type: an absent retention in the topics upsert is described as
        // int8/null, which tells it apart from a column that has no bind at all.
        if (!b.value) out += "/null";
    }
    return out;
}

// One table entry: how to build a statement and the three properties it must have.
struct Golden {
    // Becomes the test's name, so names must stay distinct even after each character other than a
    // letter or digit is replaced by an underscore.
    std::string name;
    // A callable rather than a finished Statement, so the builder runs inside the test body and
    // not while cases() is filling the table. Lambdas that use a row declared in cases() capture
    // it by copy, because those locals are gone by the time the test calls them.
    std::function<Statement()> build;
    // Compared as a whole, so parentheses, column order and placeholder numbers all count.
    // PostgreSQL numbers run on through the statement: the queue_state replace inserts $1 to $3
    // and its update continues with $4 and $5.
    std::string text;
    std::string binds;
    // In the table this is true for selects with a fixed text and for SQLite inserts and REPLACEs
    // without ON CONFLICT. It is false for PostgreSQL inserts, for SQLite upserts, and for SQLite
    // selects whose list changes the text with the number of values. PostgreSQL passes a list as
    // one array to = ANY($2), so its text is the same for two ids or two hundred.
    bool cacheable;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name when a test
// fails. Without it the parameter would be dumped as raw bytes.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

// Sets only the id, queue, task name and payload. Optional members stay unset, so the insert texts
// show how absent columns are rendered, and a test sets just the member it wants to see change.
Job bare_job() {
    Job j;
    j.id = "j1";
    j.queue = "q";
    j.task_name = "t";
    j.payload = {1};
    return j;
}

// All 22 columns a PostgreSQL jobs insert names, whether or not the row has a value for them.
// Absent ones are written as DEFAULT in their position, which lets rows with different gaps share
// one column list in a batch.
const std::string kJobsColumnsPg =
    R"(("id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "retry_count", "max_retries", "timeout_ms", "unique_key", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "topic", "subscription_name", "debounce_key"))";
// The 13 binds of a job with no optional values, from id to has_deps. The int4 before the last
// bool is cancel_requested. SQLite's bare insert uses exactly these, and so does the first row of
// the PostgreSQL batch, where 22 columns less 13 binds leaves nine DEFAULTs.
const std::string kJobBinds = "text text text blob int4 int4 int8 int8 int4 int4 int8 int4 bool";
// Columns as a select renders them, each qualified by its table, while insert lists use bare
// names. There are 13 here and 12 in the PostgreSQL subscription insert: cursor is read but not
// written by the upsert.
const std::string kSubColumnsPg =
    R"("topic_subscriptions"."topic", "topic_subscriptions"."subscription_name", "topic_subscriptions"."task_name", "topic_subscriptions"."queue", "topic_subscriptions"."active", "topic_subscriptions"."durable", "topic_subscriptions"."owner_worker_id", "topic_subscriptions"."created_at", "topic_subscriptions"."priority", "topic_subscriptions"."max_retries", "topic_subscriptions"."timeout_ms", "topic_subscriptions"."mode", "topic_subscriptions"."cursor")";

// Absent optional values are rendered in two ways. In the VALUES part PostgreSQL writes DEFAULT
// and SQLite leaves the column out. In the update part the topics and subscription upserts bind
// NULL, so a conflict clears the stored value, while the PostgreSQL replace statements leave the
// column out of SET, so a conflict keeps it. For topics without retention, $1 to $3 are name, mode
// and created_at, $4 is mode again and $5 is the NULL retention.
std::vector<Golden> cases() {
    // owner_worker_id, priority, max_retries and timeout_ms are left unset. The PostgreSQL upsert
    // therefore binds $1 to $8 in the insert and $9 to $16 in the update, where $12 to $15 are the
    // four NULLs. active and created_at are missing from the update, so subscribing again changes
    // neither in a stored row.
    const NewSubscriptionRow sub{.topic = "t", .subscription_name = "s", .task_name = "task", .queue = "q",
                                 .created_at = 1, .mode = "log"};
    // Five of the fifteen worker columns have values. SQLite's REPLACE deletes the conflicting row
    // and inserts a new one, so the ten unnamed columns fall back to their defaults; the
    // PostgreSQL form updates the five in place with $6 to $10 and leaves the other ten as they
    // were.
    const WorkerRow worker{.worker_id = "w", .last_heartbeat = 1, .queues = "q", .status = "active", .threads = 2};
    // last_failure_at, opened_at and half_open_at stay unset and the other 11 columns get a value,
    // so PostgreSQL needs 22 binds, 11 for the insert and 11 for the update, against 11 for
    // SQLite's REPLACE.
    CircuitBreakerState breaker;
    breaker.task_name = "t";
    // kwargs and timezone are unset, so seven values are bound, and bound again as $8 to $14 in
    // the PostgreSQL update. last_run is not among the columns written, although the select of due
    // tasks reads it.
    PeriodicEntry periodic{.name = "p", .task_name = "t", .cron_expr = "* * * * * *", .args = Bytes{1}, .queue = "q",
                           .enabled = true, .next_run = 5};
    // Filled by position in the order of the task_logs columns: the first nullopt is extra, the 1
    // is logged_at and the last nullopt is namespace. Both absent values vanish from the binds,
    // leaving five texts and one int8.
    const LogEntry log{"l", "j", "t", "info", "m", std::nullopt, 1, std::nullopt};
    // The lease candidate join tests the subscription name in ON, not in WHERE, so a message with
    // no delivery row for that subscription survives the outer join with a NULL message_id and is
    // selected. The other way in is a delivery whose acked equals the bound flag and whose
    // lease_expires_at is at most 100, the case's time argument. For message counts an empty
    // SQLite list renders as (1=0), which matches nothing and adds no bind; two ids render as IN
    // (?, ?) with two text binds.
    return {
        {"topics_upsert/no_retention/pg",
         [] { return topics_upsert_row_sql(PG, TopicRow{"t", "log", std::nullopt, 1}); },
         R"(INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at") VALUES ($1, $2, DEFAULT, $3) ON CONFLICT ("name") DO UPDATE SET "mode" = $4, "retention_ms" = $5)",
         "text text int8 text int8/null", false},
        {"topics_upsert/no_retention/sqlite",
         [] { return topics_upsert_row_sql(LITE, TopicRow{"t", "log", std::nullopt, 1}); },
         "INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES (?, ?, ?) ON CONFLICT (`name`) DO UPDATE SET `mode` = ?, `retention_ms` = ?",
         "text text int8 text int8/null", false},
        {"topics_upsert/retention/sqlite",
         [] { return topics_upsert_row_sql(LITE, TopicRow{"t", "log", 60000, 1}); },
         "INSERT INTO `topics` (`name`, `mode`, `retention_ms`, `created_at`) VALUES (?, ?, ?, ?) ON CONFLICT (`name`) DO UPDATE SET `mode` = ?, `retention_ms` = ?",
         "text text int8 int8 text int8", false},
        {"topic_messages_insert/bare/pg",
         [] { return topic_messages_insert_row_sql(PG, TopicMessageRow{.id = "m", .topic = "t", .payload = {1}, .created_at = 1}); },
         R"(INSERT INTO "topic_messages" ("id", "topic", "payload", "metadata", "notes", "created_at", "expires_at") VALUES ($1, $2, $3, DEFAULT, DEFAULT, $4, DEFAULT))",
         "text text blob int8", false},
        {"topic_messages_insert/bare/sqlite",
         [] { return topic_messages_insert_row_sql(LITE, TopicMessageRow{.id = "m", .topic = "t", .payload = {1}, .created_at = 1}); },
         "INSERT INTO `topic_messages` (`id`, `topic`, `payload`, `created_at`) VALUES (?, ?, ?, ?)", "text text blob int8", true},
        {"lease_candidates/pg", [] { return topic_messages_lease_candidates_select_sql(PG, "s", "t", 100, 10); },
         R"(SELECT "topic_messages"."id", "topic_messages"."topic", "topic_messages"."payload", "topic_messages"."metadata", "topic_messages"."notes", "topic_messages"."created_at", "topic_messages"."expires_at" FROM ("topic_messages" LEFT OUTER JOIN "topic_deliveries" ON ((("topic_deliveries"."topic" = "topic_messages"."topic") AND ("topic_deliveries"."subscription_name" = $1)) AND ("topic_deliveries"."message_id" = "topic_messages"."id"))) WHERE (("topic_messages"."topic" = $2) AND (("topic_deliveries"."message_id" IS NULL) OR (("topic_deliveries"."acked" = $3) AND ("topic_deliveries"."lease_expires_at" <= $4)))) ORDER BY "topic_messages"."id" ASC LIMIT $5)",
         "text text bool int8 int8", true},
        {"lease_candidates/sqlite", [] { return topic_messages_lease_candidates_select_sql(LITE, "s", "t", 100, 10); },
         "SELECT `topic_messages`.`id`, `topic_messages`.`topic`, `topic_messages`.`payload`, `topic_messages`.`metadata`, `topic_messages`.`notes`, `topic_messages`.`created_at`, `topic_messages`.`expires_at` FROM (`topic_messages` LEFT OUTER JOIN `topic_deliveries` ON (((`topic_deliveries`.`topic` = `topic_messages`.`topic`) AND (`topic_deliveries`.`subscription_name` = ?)) AND (`topic_deliveries`.`message_id` = `topic_messages`.`id`))) WHERE ((`topic_messages`.`topic` = ?) AND ((`topic_deliveries`.`message_id` IS NULL) OR ((`topic_deliveries`.`acked` = ?) AND (`topic_deliveries`.`lease_expires_at` <= ?)))) ORDER BY `topic_messages`.`id` ASC LIMIT ?",
         "text text bool int8 int8", true},
        {"message_counts/pg", [] { return topic_deliveries_message_counts_select_sql(PG, "t", {"a", "b"}); },
         R"(SELECT "topic_deliveries"."message_id", COUNT(*) FROM "topic_deliveries" WHERE ((("topic_deliveries"."topic" = $1) AND ("topic_deliveries"."message_id" = ANY($2))) AND ("topic_deliveries"."acked" = $3)) GROUP BY "topic_deliveries"."message_id")",
         "text text[] bool", true},
        {"message_counts/sqlite_empty", [] { return topic_deliveries_message_counts_select_sql(LITE, "t", {}); },
         "SELECT `topic_deliveries`.`message_id`, COUNT(*) FROM `topic_deliveries` WHERE (((`topic_deliveries`.`topic` = ?) AND (1=0)) AND (`topic_deliveries`.`acked` = ?)) GROUP BY `topic_deliveries`.`message_id`",
         "text bool", false},
        {"message_counts/sqlite_two", [] { return topic_deliveries_message_counts_select_sql(LITE, "t", {"a", "b"}); },
         "SELECT `topic_deliveries`.`message_id`, COUNT(*) FROM `topic_deliveries` WHERE (((`topic_deliveries`.`topic` = ?) AND (`topic_deliveries`.`message_id` IN (?, ?))) AND (`topic_deliveries`.`acked` = ?)) GROUP BY `topic_deliveries`.`message_id`",
         "text text text bool", false},
        {"deliveries_upsert/pg", [] { return topic_deliveries_upsert_row_sql(PG, TopicDeliveryRow{"t", "s", "m", false, 1, 9, 4}); },
         R"(INSERT INTO "topic_deliveries" ("topic", "subscription_name", "message_id", "acked", "attempts", "lease_expires_at", "delivered_at") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT ("topic", "subscription_name", "message_id") DO UPDATE SET "acked" = $8, "attempts" = ("topic_deliveries"."attempts" + $9), "lease_expires_at" = $10, "delivered_at" = $11)",
         "text text text bool int4 int8 int8 bool int4 int8 int8", false},
        {"subscription_upsert/absent/pg", [sub] { return topic_subscriptions_upsert_row_sql(PG, sub); },
         R"(INSERT INTO "topic_subscriptions" ("topic", "subscription_name", "task_name", "queue", "active", "durable", "owner_worker_id", "created_at", "priority", "max_retries", "timeout_ms", "mode") VALUES ($1, $2, $3, $4, $5, $6, DEFAULT, $7, DEFAULT, DEFAULT, DEFAULT, $8) ON CONFLICT ("topic", "subscription_name") DO UPDATE SET "task_name" = $9, "queue" = $10, "durable" = $11, "owner_worker_id" = $12, "priority" = $13, "max_retries" = $14, "timeout_ms" = $15, "mode" = $16)",
         "text text text text bool bool int8 text text text bool text/null int4/null int4/null int8/null text", false},
        {"subscription_upsert/absent/sqlite", [sub] { return topic_subscriptions_upsert_row_sql(LITE, sub); },
         "INSERT INTO `topic_subscriptions` (`topic`, `subscription_name`, `task_name`, `queue`, `active`, `durable`, `created_at`, `mode`) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`topic`, `subscription_name`) DO UPDATE SET `task_name` = ?, `queue` = ?, `durable` = ?, `owner_worker_id` = ?, `priority` = ?, `max_retries` = ?, `timeout_ms` = ?, `mode` = ?",
         "text text text text bool bool int8 text text text bool text/null int4/null int4/null int8/null text", false},
        {"active_by_topic/pg", [] { return topic_subscriptions_active_by_topic_select_sql(PG, "t"); },
         "SELECT " + kSubColumnsPg +
             R"( FROM "topic_subscriptions" WHERE (("topic_subscriptions"."topic" = $1) AND ("topic_subscriptions"."active" = $2)) ORDER BY "topic_subscriptions"."created_at" ASC, "topic_subscriptions"."subscription_name" ASC)",
         "text bool", true},
        {"cursor_select/sqlite", [] { return topic_subscriptions_cursor_select_sql(LITE, "t", "s"); },
         "SELECT `topic_subscriptions`.`cursor` FROM `topic_subscriptions` WHERE (((`topic_subscriptions`.`topic` = ?) AND (`topic_subscriptions`.`subscription_name` = ?)) AND (`topic_subscriptions`.`mode` = ?)) LIMIT ?",
         "text text text int8", true},
        {"workers_replace/absent/pg", [worker] { return workers_replace_row_sql(PG, worker); },
         R"(INSERT INTO "workers" ("worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads", "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint") VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, $5, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT) ON CONFLICT ("worker_id") DO UPDATE SET "worker_id" = $6, "last_heartbeat" = $7, "queues" = $8, "status" = $9, "threads" = $10)",
         "text int8 text text int4 text int8 text text int4", false},
        {"workers_replace/absent/sqlite", [worker] { return workers_replace_row_sql(LITE, worker); },
         "REPLACE INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, `threads`) VALUES (?, ?, ?, ?, ?)",
         "text int8 text text int4", true},
        {"workers_stale_ids/pg", [] { return workers_stale_ids_select_sql(PG, -30000); },
         R"(SELECT "workers"."worker_id" FROM "workers" WHERE ("workers"."last_heartbeat" < $1))", "int8", true},
        {"workers_live_ids/sqlite", [] { return workers_live_ids_select_sql(LITE, 5); },
         "SELECT `workers`.`worker_id` FROM `workers` WHERE (`workers`.`last_heartbeat` >= ?)", "int8", true},
        {"breaker_replace/absent/pg", [breaker] { return circuit_breakers_replace_row_sql(PG, breaker); },
         R"(INSERT INTO "circuit_breakers" ("task_name", "state", "failure_count", "last_failure_at", "opened_at", "half_open_at", "threshold", "window_ms", "cooldown_ms", "half_open_max_probes", "half_open_success_rate", "half_open_probe_count", "half_open_success_count", "half_open_failure_count") VALUES ($1, $2, $3, DEFAULT, DEFAULT, DEFAULT, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT ("task_name") DO UPDATE SET "task_name" = $12, "state" = $13, "failure_count" = $14, "threshold" = $15, "window_ms" = $16, "cooldown_ms" = $17, "half_open_max_probes" = $18, "half_open_success_rate" = $19, "half_open_probe_count" = $20, "half_open_success_count" = $21, "half_open_failure_count" = $22)",
         "text int4 int4 int4 int8 int8 int4 float8 int4 int4 int4 text int4 int4 int4 int8 int8 int4 float8 int4 int4 int4", false},
        {"breaker_replace/absent/sqlite", [breaker] { return circuit_breakers_replace_row_sql(LITE, breaker); },
         "REPLACE INTO `circuit_breakers` (`task_name`, `state`, `failure_count`, `threshold`, `window_ms`, `cooldown_ms`, `half_open_max_probes`, `half_open_success_rate`, `half_open_probe_count`, `half_open_success_count`, `half_open_failure_count`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         "text int4 int4 int4 int8 int8 int4 float8 int4 int4 int4", true},
        {"breaker_by_task/sqlite", [] { return circuit_breakers_by_task_select_sql(LITE, "t"); },
         "SELECT `circuit_breakers`.`task_name`, `circuit_breakers`.`state`, `circuit_breakers`.`failure_count`, `circuit_breakers`.`last_failure_at`, `circuit_breakers`.`opened_at`, `circuit_breakers`.`half_open_at`, `circuit_breakers`.`threshold`, `circuit_breakers`.`window_ms`, `circuit_breakers`.`cooldown_ms`, `circuit_breakers`.`half_open_max_probes`, `circuit_breakers`.`half_open_success_rate`, `circuit_breakers`.`half_open_probe_count`, `circuit_breakers`.`half_open_success_count`, `circuit_breakers`.`half_open_failure_count` FROM `circuit_breakers` WHERE (`circuit_breakers`.`task_name` = ?) LIMIT ?",
         "text int8", true},
        {"rate_limits_replace/pg", [] { return rate_limits_replace_row_sql(PG, RateLimitRow{"k", 1, 2, 3, 4}); },
         R"(INSERT INTO "rate_limits" ("key", "tokens", "max_tokens", "refill_rate", "last_refill") VALUES ($1, $2, $3, $4, $5) ON CONFLICT ("key") DO UPDATE SET "key" = $6, "tokens" = $7, "max_tokens" = $8, "refill_rate" = $9, "last_refill" = $10)",
         "text float8 float8 float8 int8 text float8 float8 float8 int8", false},
        {"rate_limits_by_key/sqlite", [] { return rate_limits_by_key_select_sql_sqlite("k"); },
         "SELECT `rate_limits`.`key`, `rate_limits`.`tokens`, `rate_limits`.`max_tokens`, `rate_limits`.`refill_rate`, `rate_limits`.`last_refill` FROM `rate_limits` WHERE (`rate_limits`.`key` = ?) LIMIT ?",
         "text int8", true},
        {"periodic_replace/kwargs_timezone_absent/pg", [periodic] { return periodic_tasks_replace_row_sql(PG, periodic); },
         R"(INSERT INTO "periodic_tasks" ("name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "next_run", "timezone") VALUES ($1, $2, $3, $4, DEFAULT, $5, $6, $7, DEFAULT) ON CONFLICT ("name") DO UPDATE SET "name" = $8, "task_name" = $9, "cron_expr" = $10, "args" = $11, "queue" = $12, "enabled" = $13, "next_run" = $14)",
         "text text text blob text bool int8 text text text blob text bool int8", false},
        {"periodic_replace/sqlite", [periodic] { return periodic_tasks_replace_row_sql(LITE, periodic); },
         "REPLACE INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `args`, `queue`, `enabled`, `next_run`) VALUES (?, ?, ?, ?, ?, ?, ?)",
         "text text text blob text bool int8", true},
        {"periodic_due/pg", [] { return periodic_tasks_due_select_sql(PG, 7); },
         R"(SELECT "periodic_tasks"."name", "periodic_tasks"."task_name", "periodic_tasks"."cron_expr", "periodic_tasks"."args", "periodic_tasks"."kwargs", "periodic_tasks"."queue", "periodic_tasks"."enabled", "periodic_tasks"."last_run", "periodic_tasks"."next_run", "periodic_tasks"."timezone" FROM "periodic_tasks" WHERE (("periodic_tasks"."enabled" = $1) AND ("periodic_tasks"."next_run" <= $2)))",
         "bool int8", true},
        {"queue_state_replace/pg", [] { return queue_state_replace_row_sql(PG, QueueStateRow{"q", true, 5}); },
         R"(INSERT INTO "queue_state" ("queue_name", "paused", "paused_at") VALUES ($1, $2, $3) ON CONFLICT ("queue_name") DO UPDATE SET "paused" = $4, "paused_at" = $5)",
         "text bool int8 bool int8", false},
        {"queue_state_replace/sqlite", [] { return queue_state_replace_row_sql(LITE, QueueStateRow{"q", true, 5}); },
         "REPLACE INTO `queue_state` (`queue_name`, `paused`, `paused_at`) VALUES (?, ?, ?)", "text bool int8", true},
        {"paused_queues/sqlite", [] { return queue_state_paused_queues_select_sql(LITE); },
         "SELECT `queue_state`.`queue_name` FROM `queue_state` WHERE (`queue_state`.`paused` = ?)", "bool", true},
        {"settings_upsert/sqlite", [] { return dashboard_settings_upsert_row_sql(LITE, SettingRow{"k", "v", 1}); },
         "INSERT INTO `dashboard_settings` (`key`, `value`, `updated_at`) VALUES (?, ?, ?) ON CONFLICT (`key`) DO UPDATE SET `value` = ?, `updated_at` = ?",
         "text text int8 text int8", false},
        {"settings_insert_if_absent/pg", [] { return dashboard_settings_insert_if_absent_sql(PG, SettingRow{"k", "v", 1}); },
         R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT DO NOTHING)",
         "text text int8", false},
        {"settings_by_key/pg", [] { return dashboard_settings_by_key_select_sql(PG, "k"); },
         R"(SELECT "dashboard_settings"."key", "dashboard_settings"."value", "dashboard_settings"."updated_at" FROM "dashboard_settings" WHERE ("dashboard_settings"."key" = $1) LIMIT $2)",
         "text int8", true},
        {"lock_acquire/pg", [] { return distributed_locks_acquire_row_sql(PG, DistributedLockRow{"l", "o", 1, 2}); },
         R"(INSERT INTO "distributed_locks" ("lock_name", "owner_id", "acquired_at", "expires_at") VALUES ($1, $2, $3, $4) ON CONFLICT ("lock_name") DO NOTHING)",
         "text text int8 int8", false},
        {"lock_acquire/sqlite", [] { return distributed_locks_acquire_row_sql(LITE, DistributedLockRow{"l", "o", 1, 2}); },
         "REPLACE INTO `distributed_locks` (`lock_name`, `owner_id`, `acquired_at`, `expires_at`) VALUES (?, ?, ?, ?)",
         "text text int8 int8", true},
        {"lock_by_name/pg", [] { return distributed_locks_by_name_select_sql(PG, "l"); },
         R"(SELECT "distributed_locks"."lock_name", "distributed_locks"."owner_id", "distributed_locks"."acquired_at", "distributed_locks"."expires_at" FROM "distributed_locks" WHERE ("distributed_locks"."lock_name" = $1) LIMIT $2)",
         "text int8", true},
        {"task_logs_insert/absent/pg", [log] { return task_logs_insert_row_sql(PG, log); },
         R"(INSERT INTO "task_logs" ("id", "job_id", "task_name", "level", "message", "extra", "logged_at", "namespace") VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT))",
         "text text text text text int8", false},
        {"task_logs_insert/absent/sqlite", [log] { return task_logs_insert_row_sql(LITE, log); },
         "INSERT INTO `task_logs` (`id`, `job_id`, `task_name`, `level`, `message`, `logged_at`) VALUES (?, ?, ?, ?, ?, ?)",
         "text text text text text int8", true},
        {"jobs_insert/bare/sqlite",
         [] {
             // With no optional values SQLite names 13 of the 22 jobs columns and omits the other
             // nine, so its text depends on which optional values are present.
             const Job j = bare_job();
             return jobs_insert_row_sql(LITE, NewJobRow::from_job(j, std::nullopt, std::nullopt));
         },
         "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, `scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`, `has_deps`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         kJobBinds, true},
        {"jobs_batch/namespace_in_second_row/pg",
         [] {
             // a has no namespace and b does, so the rows differ in one column of a shared list. a
             // takes $1 to $13 with DEFAULT for namespace. b takes $14 to $27: its namespace is
             // $26, between cancel_requested at $25 and has_deps at $27, which is why the expected
             // binds of b have an extra text before the final bool.
             Job a = bare_job();
             Job b = bare_job();
             b.id = "j2";
             b.namespace_ = "ns";
             const NewJobRow rows[] = {NewJobRow::from_job(a, std::nullopt, std::nullopt),
                                       NewJobRow::from_job(b, std::nullopt, std::nullopt)};
             // Renders one value tuple per row. An insert cannot have an empty VALUES list, so for
             // no rows the builder gives a select that matches nothing, as the empty case after
             // this one shows: no binds, and a fixed text that is cacheable.
             return jobs_insert_or_empty_select_sql(rows);
         },
         R"(INSERT INTO "jobs" )" + kJobsColumnsPg +
             " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT, $13, DEFAULT, DEFAULT, DEFAULT), "
             "($14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, DEFAULT, DEFAULT, DEFAULT, $25, DEFAULT, DEFAULT, $26, $27, DEFAULT, DEFAULT, DEFAULT)",
         kJobBinds + " " + "text text text blob int4 int4 int8 int8 int4 int4 int8 int4 text bool", false},
        {"jobs_batch/empty/pg", [] { return jobs_insert_or_empty_select_sql({}); }, R"(SELECT 1 FROM "jobs" WHERE 1=0)", "", true},
        {"claims_batch/two/pg",
         [] {
             // Two claims by one worker with epochs 7 and 8, four binds each. DO NOTHING skips a
             // job_id that already has a claim, and RETURNING lists only rows really inserted. If
             // a was claimed before, only b with epoch 8 comes back, so the result tells which
             // claims succeeded.
             const ExecutionClaimRow rows[] = {{"a", "w", 1, 7}, {"b", "w", 1, 8}};
             return execution_claims_batch_insert_returning_sql(rows);
         },
         R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id", "execution_claims"."epoch")",
         "text text int8 int8 text text int8 int8", false},
        {"claims_batch/empty/pg", [] { return execution_claims_batch_insert_returning_sql({}); },
         R"(SELECT 1 FROM "execution_claims" WHERE 1=0)", "", true},
        {"claim_insert/no_epoch/sqlite",
         [] { return execution_claims_insert_row_sql(LITE, ExecutionClaimRow{"a", "w", 1, std::nullopt}); },
         "INSERT INTO `execution_claims` (`job_id`, `worker_id`, `claimed_at`) VALUES (?, ?, ?)", "text text int8", true},
        {"expired_ids/sqlite", [] { return topic_messages_expired_ids_select_sql(LITE, 5, 100); },
         "SELECT `topic_messages`.`id` FROM `topic_messages` WHERE ((`topic_messages`.`expires_at` IS NOT NULL) AND (`topic_messages`.`expires_at` <= ?)) LIMIT ?",
         "int8 int8", true},
        {"ids_upto/pg", [] { return topic_messages_ids_upto_select_sql(PG, "t", "m", 100); },
         R"(SELECT "topic_messages"."id" FROM "topic_messages" WHERE (("topic_messages"."topic" = $1) AND ("topic_messages"."id" <= $2)) LIMIT $3)",
         "text text int8", true},
        {"workers_all/sqlite", [] { return workers_all_select_sql(LITE); },
         "SELECT `workers`.`worker_id`, `workers`.`last_heartbeat`, `workers`.`queues`, `workers`.`status`, `workers`.`tags`, `workers`.`resources`, `workers`.`resource_health`, `workers`.`threads`, `workers`.`started_at`, `workers`.`hostname`, `workers`.`pid`, `workers`.`pool_type`, `workers`.`sdk`, `workers`.`sdk_version`, `workers`.`registry_fingerprint` FROM `workers`",
         "", true},
        {"topics_all/pg", [] { return topics_all_select_sql(PG); },
         R"(SELECT "topics"."name", "topics"."mode", "topics"."retention_ms", "topics"."created_at" FROM "topics")", "", true},
        {"distinct_subscriptions/pg", [] { return topic_deliveries_subscriptions_select_sql(PG); },
         R"(SELECT DISTINCT "topic_deliveries"."topic", "topic_deliveries"."subscription_name" FROM "topic_deliveries")", "", true},
    };
}

class StmtCoordGolden : public ::testing::TestWithParam<Golden> {};

// Checks the three properties with EXPECT, so one run reports each mismatch and not just the
// first.
TEST_P(StmtCoordGolden, RendersExactly) {
    const Golden& g = GetParam();
    const Statement s = g.build();
    EXPECT_EQ(s.text, g.text);
    // Compares bind types and NULLs, not the bound values. Where a value matters, as with negative
    // limits and cancel_requested, the tests below read it from the bind.
    EXPECT_EQ(describe(s.binds), g.binds);
    EXPECT_EQ(s.cacheable, g.cacheable);
}

INSTANTIATE_TEST_SUITE_P(Statements, StmtCoordGolden, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // topics_upsert/no_retention/pg becomes
                             // topics_upsert_no_retention_pg. The cast is needed because isalnum
                             // is undefined for negative char values.
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Negative limits never reach SQL: they are bound as 0 and select nothing.
TEST(StmtCoordGoldenLimits, NegativeLimitsBindZero) {
    for (Dialect d : {PG, LITE}) {
        // These selects take their limit as the last argument. The values cover -1, -5 and the
        // smallest int64, which cannot be negated without overflow. The braced list lives until
        // the loop ends, so each statement can be held by reference.
        for (const Statement& s : {topic_messages_lease_candidates_select_sql(d, "s", "t", 1, -5),
                                   topic_messages_oldest_ids_select_sql(d, "t", -1),
                                   topic_messages_ids_upto_select_sql(d, "t", "m", -1),
                                   topic_messages_expired_ids_select_sql(d, 1, std::numeric_limits<std::int64_t>::min())}) {
            ASSERT_FALSE(s.binds.empty());
            // Relies on the limit being the last bind, since LIMIT ends the text. The clamp
            // matters because SQLite reads a negative LIMIT as no limit at all, while PostgreSQL
            // rejects it with an error. std::get throws if the bind holds another type, which also
            // fails the test.
            EXPECT_EQ(std::get<std::int64_t>(*s.binds.back().value), 0) << s.text;
        }
    }
}

// Each record's columns follow its table's insert order, and cancel_requested of a new job is 0 even
// when the job asks for cancellation, while the archive copies the stored flag.
TEST(StmtCoordRecords, NewJobWritesNoCancelRequestArchiveCopiesIt) {
    Job j = bare_job();
    // Both rows below are made from this one job, so a difference in the flag comes from the row
    // type and not from the input.
    j.cancel_requested = true;
    // Looks a column up by name, so the check does not depend on its position in the record. A
    // missing column records a failure and returns -1, which equals neither 0 nor 1, so the
    // comparison fails as well.
    const auto find = [](const InsertRecord& r, std::string_view name) {
        // The column asked for must be present, non-NULL and held as int32, matching the int4 in
        // kJobBinds, because its value is read without a test.
        for (const auto& v : r)
            if (v.column.name == name) return std::get<std::int32_t>(*v.value->value);
        ADD_FAILURE() << name;
        return -1;
    };
    EXPECT_EQ(find(insert_values(NewJobRow::from_job(j, std::nullopt, std::nullopt)), "cancel_requested"), 0);
    EXPECT_EQ(find(insert_values(ArchivedJobRow::from_job(j)), "cancel_requested"), 1);
}

// A PostgreSQL batch of one row is the single-row insert of that row.
TEST(StmtCoordRecords, OneRowBatchIsTheSingleRowInsert) {
    Job j = bare_job();
    // metadata and one optional argument of from_job are set, so the compared statements mix bound
    // optional columns with DEFAULT ones, and a batch that placed either differently would show
    // up.
    j.metadata = "{}";
    const NewJobRow row = NewJobRow::from_job(j, "t", std::nullopt);
    const Statement single = jobs_insert_row_sql(PG, row);
    const Statement batch = jobs_insert_or_empty_select_sql(std::span(&row, 1));
    // Equal texts mean the batch has one value tuple, starts numbering at $1 and puts DEFAULT in
    // the same columns as the single insert.
    EXPECT_EQ(batch.text, single.text);
    EXPECT_EQ(describe(batch.binds), describe(single.binds));
}

}  // namespace coord_golden
}  // namespace kestro::sql
