// The workflow tables' migrations: their exact texts in both dialects, and the schema they leave
// on the test PostgreSQL (SQLite is covered through PyQueue.migrate in the Python tests).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/storage/sql/schema/migration_runner.hpp"
#include "tests/cpp/schema/schema_test_support.hpp"
#include "workflows/workflow_migrations.hpp"

namespace kestro::workflows {
namespace {

using sql::Bind;
using sql::BindType;
using sql::MigrationTolerance;
using test::rows_of;
using test::text_of;

// The copy loses its double quotes, so most expected texts below can be written as plain strings.
// Single quotes stay, which keeps defaults such as 'pending' in the comparison.
std::string unquoted(std::string s) {
    std::erase(s, '"');
    return s;
}

// The lists are checked by position, so inserting or reordering a statement inside a migration
// breaks the indexes used here even when the resulting schema is the same.
TEST(WorkflowMigrations, TextsInBothDialects) {
    const auto migrations = workflow_migrations();
    // The test stops here on a mismatch, because the loop indexes counts with the same i and later
    // lines read migrations[0] to migrations[3].
    ASSERT_EQ(migrations.size(), 4u);
    // In the first migration, positions 0 to 2 create tables, 3 to 9 create indexes and 10 to 13
    // add columns, which makes 14. The third one adds a column and then its index.
    const std::vector<std::size_t> counts = {14, 1, 2, 1};
    for (std::size_t i = 0; i < migrations.size(); ++i) {
        EXPECT_EQ(migrations[i].up(false).size(), counts[i]) << migrations[i].name;
        EXPECT_EQ(migrations[i].up(true).size(), counts[i]) << migrations[i].name;
        // Two calls for the same dialect must give equal lists, so building the statements may not
        // depend on state left by an earlier call.
        EXPECT_EQ(migrations[i].up(true), migrations[i].up(true));
    }
    const auto initial_sqlite = migrations[0].up(false);
    const auto initial_pg = migrations[0].up(true);
    // This text is compared with its quotes in place, which pins that identifiers are quoted with
    // double quotes for SQLite as well.
    EXPECT_EQ(initial_sqlite[0].sql,
              R"(CREATE TABLE IF NOT EXISTS "workflow_definitions" ( "id" text NOT NULL PRIMARY KEY, "name" text NOT NULL, )"
              R"("version" integer NOT NULL DEFAULT 1, "dag_data" blob NOT NULL, "step_metadata" text NOT NULL, )"
              R"("created_at" integer NOT NULL ))");
    EXPECT_EQ(unquoted(initial_pg[1].sql),
              "CREATE TABLE IF NOT EXISTS workflow_runs ( id text NOT NULL PRIMARY KEY, definition_id text NOT NULL, "
              "params text, state text NOT NULL DEFAULT 'pending', started_at bigint, completed_at bigint, error text, "
              "parent_run_id text, parent_node_name text, created_at bigint NOT NULL )");
    EXPECT_EQ(unquoted(initial_sqlite[2].sql),
              "CREATE TABLE IF NOT EXISTS workflow_nodes ( id text NOT NULL PRIMARY KEY, run_id text NOT NULL, "
              "node_name text NOT NULL, job_id text, status text NOT NULL DEFAULT 'pending', result_hash text, "
              "fan_out_count integer, fan_in_data text, started_at integer, completed_at integer, error text )");
    EXPECT_EQ(unquoted(initial_sqlite[3].sql),
              "CREATE UNIQUE INDEX IF NOT EXISTS idx_wf_def_name_version ON workflow_definitions (name, version)");
    EXPECT_EQ(unquoted(initial_pg[9].sql), "CREATE INDEX IF NOT EXISTS idx_wf_node_status ON workflow_nodes (run_id, status)");
    EXPECT_EQ(unquoted(initial_sqlite[11].sql), "ALTER TABLE workflow_nodes ADD COLUMN compensation_started_at integer");
    // PostgreSQL accepts IF NOT EXISTS on ADD COLUMN and SQLite does not. The SQLite text
    // therefore goes without it, and a repeated run depends on the tolerance checked next.
    EXPECT_EQ(unquoted(initial_pg[11].sql),
              "ALTER TABLE workflow_nodes ADD COLUMN IF NOT EXISTS compensation_started_at bigint");
    // Positions 10 to 13 are the ADD COLUMN statements, which may meet a column that already
    // exists. The CREATE statements before them carry IF NOT EXISTS and need no tolerance.
    for (std::size_t i = 0; i < 14; ++i)
        EXPECT_EQ(initial_sqlite[i].tolerance, i >= 10 ? MigrationTolerance::DuplicateColumn : MigrationTolerance::None);

    EXPECT_EQ(unquoted(migrations[1].up(false)[0].sql),
              "CREATE INDEX IF NOT EXISTS idx_workflow_runs_created_at ON workflow_runs (created_at)");
    EXPECT_EQ(unquoted(migrations[2].up(true)[0].sql), "ALTER TABLE workflow_runs ADD COLUMN IF NOT EXISTS namespace text");
    EXPECT_EQ(unquoted(migrations[2].up(false)[1].sql),
              "CREATE INDEX IF NOT EXISTS idx_workflow_runs_namespace_created_at ON workflow_runs (namespace, created_at)");
    // SQLite has no IF EXISTS for DROP COLUMN either, so dropping a column that is already gone is
    // covered by NoSuchColumn, while the PostgreSQL text carries the clause itself.
    const auto drop = migrations[3].up(false)[0];
    EXPECT_EQ(unquoted(drop.sql), "ALTER TABLE workflow_nodes DROP COLUMN fan_in_data");
    EXPECT_EQ(drop.tolerance, MigrationTolerance::NoSuchColumn);
    EXPECT_EQ(unquoted(migrations[3].up(true)[0].sql), "ALTER TABLE workflow_nodes DROP COLUMN IF EXISTS fan_in_data");
}

class PgWorkflowMigrations : public test::PgSchemaFixture {};

TEST_F(PgWorkflowMigrations, FreshSchemaThenRerun) {
    auto applied = sql::run_migrations_pg(*conn_, kWorkflowMigrationsTable, workflow_migrations());
    ASSERT_TRUE(applied) << applied.error().message();
    // The runner returns the names it applied in this run, in order. On a fresh schema that is the
    // whole list.
    EXPECT_EQ(*applied, (std::vector<std::string>{"0001_workflow_initial", "0002_workflow_indexes",
                                                  "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data"}));

    // Builds one string such as "id text, name text" in ordinal_position order, so the checks
    // cover column order as well as names and types. The filter on schema_ keeps out tables of the
    // same name in other schemas.
    const auto columns = [&](std::string_view table) {
        std::string all;
        for (const auto& row : rows_of(*conn_,
                                       "SELECT column_name::text, data_type::text FROM information_schema.columns "
                                       "WHERE table_schema = $1 AND table_name = $2 ORDER BY ordinal_position",
                                       {Bind{BindType::Text, schema_}, Bind{BindType::Text, std::string(table)}}))
            all += fmt::format("{}{} {}", all.empty() ? "" : ", ", text_of(row.values[0]), text_of(row.values[1]));
        return all;
    };
    EXPECT_EQ(columns("workflow_definitions"),
              "id text, name text, version integer, dag_data bytea, step_metadata text, created_at bigint");
    // The namespace column comes last because the third migration adds it to a table that already
    // ends with created_at.
    EXPECT_EQ(columns("workflow_runs"),
              "id text, definition_id text, params text, state text, started_at bigint, completed_at bigint, "
              "error text, parent_run_id text, parent_node_name text, created_at bigint, namespace text");
    // The first migration creates fan_in_data and the fourth drops it, so it is absent here. The
    // compensation columns follow error because ALTER TABLE appends.
    EXPECT_EQ(columns("workflow_nodes"),
              "id text, run_id text, node_name text, job_id text, status text, result_hash text, fan_out_count integer, "
              "started_at bigint, completed_at bigint, error text, compensation_job_id text, "
              "compensation_started_at bigint, compensation_completed_at bigint, compensation_error text");
    // Seven indexes from the first migration and one each from the second and third make 9. The
    // name filter leaves out the indexes PostgreSQL makes for the primary keys.
    EXPECT_EQ(rows_of(*conn_, "SELECT 1 FROM pg_indexes WHERE schemaname = $1 AND indexname NOT LIKE '%_pkey'",
                      {Bind{BindType::Text, schema_}})
                  .size(),
              9u);

    // A second run over the same migrations table must succeed and report nothing as applied.
    auto again = sql::run_migrations_pg(*conn_, kWorkflowMigrationsTable, workflow_migrations());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->empty());
    // Each statement also repeats on its own: IF NOT EXISTS / IF EXISTS carry the reruns on PostgreSQL.
    for (const auto& m : workflow_migrations())
        for (const auto& s : m.up(true)) EXPECT_TRUE(conn_->execute_raw(s.sql)) << s.sql;
}

}  // namespace
}  // namespace kestro::workflows
