// Rendered DDL against the exact texts the schema is defined by.
#include <gtest/gtest.h>

#include <set>

#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/schema/job_tables.hpp"
#include "core/storage/sql/schema/migration.hpp"
#include "core/storage/sql/schema/schema_render.hpp"
#include "tests/cpp/schema/expected_schema.hpp"

namespace kestro::sql {
namespace {

// The reference points into the list base_tables() hands out, so that list has to outlive the
// call. An unknown name throws, which stops the test with the name in the message.
const TableDef& base_table(std::string_view name) {
    for (const TableDef& t : schema::base_tables())
        if (t.name == name) return t;
    throw std::runtime_error("no base table " + std::string(name));
}

// Builds the statements of one migration afresh for the chosen dialect. Callers pick from the
// result by position, so inserting a statement into a migration shifts the indexes used below.
std::vector<MigrationStatement> up_of(std::string_view name, bool pg) {
    for (const Migration& m : job_migrations())
        if (m.name == name) return m.up(pg);
    throw std::runtime_error("no migration " + std::string(name));
}

// Both texts are computed while the case list is built, so an unknown name or a bad position
// throws before anything is compared; label tells which case differs.
struct DdlCase {
    std::string label;
    std::string rendered;
    std::string expected;
};

// Compares whole statements, spacing included. Pairs of the same table show where the dialects
// part: bigint, bytea, bool and double precision on PostgreSQL against integer, blob(1), boolean
// and double on SQLite. A single-column key is written inline, while the three columns of
// topic_deliveries need a PRIMARY KEY clause at the end.
TEST(SchemaRender, RepresentativeTablesMatchTheirTexts) {
    // The sums are positions in 0001_initial, which creates 17 tables, adds 36 columns, builds 26
    // indexes and ends with two more statements. Index 17 + 36 = 53 is therefore the first CREATE
    // INDEX, 55 the third, 79 the has_deps backfill and 80, reached through back(), the drop of
    // job_payloads. The counts are pinned in the tests further down.
    const std::vector<DdlCase> cases = {
        {"rate_limits pg", render_create_table(Dialect::Postgres, base_table("rate_limits")),
         R"(CREATE TABLE IF NOT EXISTS "rate_limits" ( "key" text NOT NULL PRIMARY KEY, "tokens" double precision NOT NULL, "max_tokens" double precision NOT NULL, "refill_rate" double precision NOT NULL, "last_refill" bigint NOT NULL ))"},
        {"rate_limits sqlite", render_create_table(Dialect::Sqlite, base_table("rate_limits")),
         R"(CREATE TABLE IF NOT EXISTS "rate_limits" ( "key" text NOT NULL PRIMARY KEY, "tokens" double NOT NULL, "max_tokens" double NOT NULL, "refill_rate" double NOT NULL, "last_refill" integer NOT NULL ))"},
        {"job_errors sqlite", render_create_table(Dialect::Sqlite, base_table("job_errors")),
         R"(CREATE TABLE IF NOT EXISTS "job_errors" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "attempt" integer NOT NULL, "error" text NOT NULL, "failed_at" integer NOT NULL ))"},
        {"queue_state pg", render_create_table(Dialect::Postgres, base_table("queue_state")),
         R"(CREATE TABLE IF NOT EXISTS "queue_state" ( "queue_name" text NOT NULL PRIMARY KEY, "paused" bool NOT NULL DEFAULT FALSE, "paused_at" bigint ))"},
        {"queue_state sqlite", render_create_table(Dialect::Sqlite, base_table("queue_state")),
         R"(CREATE TABLE IF NOT EXISTS "queue_state" ( "queue_name" text NOT NULL PRIMARY KEY, "paused" boolean NOT NULL DEFAULT FALSE, "paused_at" integer ))"},
        {"task_metrics pg", render_create_table(Dialect::Postgres, base_table("task_metrics")),
         R"(CREATE TABLE IF NOT EXISTS "task_metrics" ( "id" text NOT NULL PRIMARY KEY, "task_name" text NOT NULL, "job_id" text NOT NULL, "wall_time_ns" bigint NOT NULL, "memory_bytes" bigint NOT NULL DEFAULT 0, "succeeded" bool NOT NULL DEFAULT TRUE, "recorded_at" bigint NOT NULL ))"},
        {"topics pg", up_of("0006_topics", true).at(0).sql,
         R"(CREATE TABLE IF NOT EXISTS "topics" ( "name" text NOT NULL PRIMARY KEY, "mode" text NOT NULL DEFAULT 'log', "retention_ms" bigint, "created_at" bigint NOT NULL ))"},
        {"topic_deliveries pg", up_of("0007_topic_deliveries", true).at(0).sql,
         R"(CREATE TABLE IF NOT EXISTS "topic_deliveries" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "message_id" text NOT NULL, "acked" bool NOT NULL DEFAULT FALSE, "attempts" integer NOT NULL DEFAULT 0, "lease_expires_at" bigint NOT NULL DEFAULT 0, "delivered_at" bigint NOT NULL DEFAULT 0, PRIMARY KEY ("topic", "subscription_name", "message_id") ))"},
        {"job_steps pg", up_of("0013_job_steps", true).at(0).sql,
         R"(CREATE TABLE IF NOT EXISTS "job_steps" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "namespace" text, "step_key" text NOT NULL, "seq" integer NOT NULL, "kind" text NOT NULL DEFAULT 'run', "result" bytea, "result_len" integer NOT NULL DEFAULT 0, "wake_at" bigint, "created_at" bigint NOT NULL ))"},
        {"job_steps sqlite", up_of("0013_job_steps", false).at(0).sql,
         R"(CREATE TABLE IF NOT EXISTS "job_steps" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "namespace" text, "step_key" text NOT NULL, "seq" integer NOT NULL, "kind" text NOT NULL DEFAULT 'run', "result" blob(1), "result_len" integer NOT NULL DEFAULT 0, "wake_at" integer, "created_at" integer NOT NULL ))"},
        {"bookkeeping sqlite", schema_migrations_create_sql("schema_migrations", false),
         R"(CREATE TABLE IF NOT EXISTS "schema_migrations" ( "version" text NOT NULL PRIMARY KEY, "applied_at" integer NOT NULL ))"},
        {"bookkeeping insert", schema_migrations_insert_sql("schema_migrations", "0001_initial", 1700000000000, true),
         R"(INSERT INTO "schema_migrations" ("version", "applied_at") VALUES ('0001_initial', 1700000000000) ON CONFLICT ("version") DO NOTHING)"},
        {"bookkeeping select", schema_migrations_select_sql("workflow_schema_migrations", true),
         R"(SELECT "version" FROM "workflow_schema_migrations")"},
        {"add column pg", up_of("0005_topic_messages", true).at(3).sql,
         R"(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "mode" text NOT NULL DEFAULT 'fanout')"},
        {"add column sqlite", up_of("0011_dlq_shed", false).at(0).sql,
         R"(ALTER TABLE "dead_letter" ADD COLUMN "shed" boolean NOT NULL DEFAULT FALSE)"},
        {"epoch sqlite", up_of("0016_claim_epoch", false).at(0).sql,
         R"(ALTER TABLE "execution_claims" ADD COLUMN "epoch" integer)"},
        {"epoch pg", up_of("0016_claim_epoch", true).at(0).sql,
         R"(ALTER TABLE "execution_claims" ADD COLUMN IF NOT EXISTS "epoch" bigint)"},
        {"drop column pg", alter_table_drop_column_sql(true, "workflow_runs", "old").sql,
         R"(ALTER TABLE "workflow_runs" DROP COLUMN IF EXISTS "old")"},
        {"drop column sqlite", alter_table_drop_column_sql(false, "workflow_runs", "old").sql,
         R"(ALTER TABLE "workflow_runs" DROP COLUMN "old")"},
        {"dequeue index", up_of("0001_initial", false).at(17 + 36).sql,
         R"(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at"))"},
        {"unique key index", up_of("0001_initial", true).at(17 + 36 + 2).sql,
         R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_jobs_unique_key" ON "jobs" ("unique_key") WHERE "unique_key" IS NOT NULL AND "status" IN (0, 1))"},
        {"has_deps backfill", up_of("0001_initial", true).at(17 + 36 + 26).sql,
         R"(UPDATE "jobs" SET "has_deps" = "id" IN (SELECT "job_id" FROM "job_dependencies") WHERE "status" = 0 AND "has_deps" <> ("id" IN (SELECT "job_id" FROM "job_dependencies")))"},
        {"job_payloads drop", up_of("0001_initial", false).back().sql, R"(DROP TABLE IF EXISTS "job_payloads")"},
        {"shed backfill sqlite", up_of("0011_dlq_shed", false).at(2).sql,
         R"(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE '\' OR "error" LIKE 'rate\_limit:%' ESCAPE '\'))"},
        {"shed backfill pg", up_of("0011_dlq_shed", true).at(2).sql,
         R"(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE E'\\' OR "error" LIKE E'rate\\_limit:%' ESCAPE E'\\'))"},
        {"tuning fillfactor", up_of("0004_postgres_tuning", true).at(0).sql, "ALTER TABLE jobs SET (fillfactor = 85)"},
        {"tuning autovacuum", up_of("0004_postgres_tuning", true).at(3).sql,
         "ALTER TABLE archived_jobs SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
         "autovacuum_analyze_scale_factor = 0.02)"},
        {"unique key per namespace", up_of("0017_unique_key_namespace", true).at(2).sql,
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), COALESCE(namespace, ''), "
         "unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)"},
    };
    // EXPECT and not ASSERT, so one run lists every text that differs.
    for (const auto& c : cases) EXPECT_EQ(c.rendered, c.expected) << c.label;
}

TEST(SchemaRender, LiteralsAndIdentifiers) {
    struct Case {
        Dialect dialect;
        std::string text;
        std::string expected;
    };
    // SQLite treats a backslash as an ordinary character and only doubles single quotes.
    // PostgreSQL text keeps the plain form until it holds a quote, a backslash or a control
    // character, and then becomes an E'' string with backslash escapes. The C++ escaping hides
    // this a little: the fifth case turns a\b into E'a\\b', with two backslashes in the SQL.
    const std::vector<Case> cases = {
        {Dialect::Sqlite, "it's", "'it''s'"},
        {Dialect::Sqlite, "a\\b", "'a\\b'"},
        {Dialect::Postgres, "plain", "'plain'"},
        {Dialect::Postgres, "it's", "E'it\\'s'"},
        {Dialect::Postgres, "a\\b", "E'a\\\\b'"},
        {Dialect::Postgres, "line\nnext\x01", "E'line\\nnext\\x01'"},
        {Dialect::Postgres, "", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_literal(c.dialect, c.text), c.expected) << c.text;
    // An embedded double quote is doubled, so it can't end the identifier early.
    EXPECT_EQ(quote_identifier(R"(we"ird)"), R"("we""ird")");
    // The default has to come out as the short 0.8, not as the longer decimal expansion of the
    // nearest double.
    EXPECT_EQ(render_column(Dialect::Sqlite, ColumnDef{"rate", ColumnType::Double, true, 0.8}),
              R"("rate" double NOT NULL DEFAULT 0.8)");
}

// No bigint on SQLite, no integer for big-integer columns on PostgreSQL, no 1/0 booleans anywhere.
TEST(SchemaRender, DialectTypeWordsNeverLeak) {
    // Goes through all migrations and not just the base tables, so a type word in a later ALTER
    // TABLE is caught as well.
    for (const Migration& m : job_migrations()) {
        for (const auto& s : m.up(false)) {
            EXPECT_EQ(s.sql.find("bigint"), std::string::npos) << s.sql;
            // The spaces on both sides keep the SQLite word boolean from matching.
            EXPECT_EQ(s.sql.find(" bool "), std::string::npos) << s.sql;
            // Matches by prefix, so an integer default such as 10 would be caught too. DEFAULT 0
            // can't be banned the same way, because integer columns such as memory_bytes use it.
            EXPECT_EQ(s.sql.find("DEFAULT 1"), std::string::npos) << s.sql;
        }
    }
    // The reverse check names its columns, since integer is a proper PostgreSQL type for small
    // counters such as attempts and can't be ruled out wholesale.
    const std::string jobs_pg = render_create_table(Dialect::Postgres, base_table("jobs"));
    for (std::string col : {"created_at", "scheduled_at", "timeout_ms", "expires_at", "result_ttl_ms"})
        EXPECT_NE(jobs_pg.find("\"" + col + "\" bigint"), std::string::npos) << col;
}

// Each tolerant column must equal its base-table definition wherever the base table has it, and
// every base index must name columns that exist by then.
TEST(SchemaDefinitions, AddedColumnsAgreeWithBaseTables) {
    // The same three counts serve as offsets into 0001_initial in the rendering test, so a change
    // to any of them has to be carried over there.
    EXPECT_EQ(schema::base_tables().size(), 17u);
    EXPECT_EQ(schema::base_added_columns().size(), 36u);
    EXPECT_EQ(schema::base_indexes().size(), 26u);
    // Counts the added columns that their base table also defines. A column that is renamed or
    // removed on one side only would be skipped by the name check without a failure, and this
    // total is what notices it.
    int present = 0;
    // base_table throws if an added column names a table that isn't a base table.
    for (const AddedColumn& added : schema::base_added_columns()) {
        for (const ColumnDef& c : base_table(added.table).columns) {
            if (c.name != added.column.name) continue;
            ++present;
            // Comparing the rendered text covers type, NOT NULL and default in one go. Both
            // dialects are needed, because two column types can render alike in one and differ in
            // the other.
            for (Dialect d : {Dialect::Postgres, Dialect::Sqlite})
                EXPECT_EQ(render_column(d, c), render_column(d, added.column)) << added.table << "." << c.name;
        }
    }
    // 19 + 17 = 36, the size of the added-column list checked above.
    EXPECT_EQ(present, 19);  // the other 17 are new to a fresh database
}

TEST(JobMigrations, NamesOrderAndStatementShapes) {
    std::vector<std::string> names;
    for (const Migration& m : job_migrations()) names.emplace_back(m.name);
    // An exact list comparison, so reordering or renaming a migration fails here as well as adding
    // one.
    EXPECT_EQ(names, test::expected_migration_names());
    for (const Migration& m : job_migrations()) {
        for (bool pg : {false, true}) {
            const auto first = m.up(pg);
            EXPECT_EQ(first, m.up(pg)) << m.name;  // stateless
            for (const auto& s : first) {
                const bool add_column = s.sql.find(" ADD COLUMN ") != std::string::npos;
                // Only ADD COLUMN may fail with a duplicate column and still count as done. Any
                // other statement has to succeed, so a tolerance set by mistake can't hide a real
                // error.
                EXPECT_EQ(s.tolerance, add_column ? MigrationTolerance::DuplicateColumn : MigrationTolerance::None)
                    << s.sql;
                if (add_column) {
                    // PostgreSQL can skip an existing column by itself. SQLite has no IF NOT
                    // EXISTS for ADD COLUMN, so there the tolerance alone makes a repeat harmless.
                    EXPECT_EQ(s.sql.find("IF NOT EXISTS") != std::string::npos, pg) << s.sql;
                }
            }
        }
    }
    // The tuning migration has nothing to do on SQLite, yet it stays in the list under its name,
    // so both dialects share one sequence of versions.
    EXPECT_TRUE(up_of("0004_postgres_tuning", false).empty());
    EXPECT_EQ(up_of("0004_postgres_tuning", true).size(), 8u);
    // 81 statements; the final 2 are the has_deps backfill and the drop of job_payloads.
    EXPECT_EQ(up_of("0001_initial", false).size(), 17u + 36u + 26u + 2u);
}

}  // namespace
}  // namespace kestro::sql
