/*
 * Builds the SQL that creates and later changes the workflow_definitions, workflow_runs and
 * workflow_nodes tables, as a list of four named steps. Constant arrays describe the columns and
 * indexes, and the up functions turn them into statements through the sql helpers, with a flag
 * that selects the dialect where the text depends on it. Nothing is executed here: the caller
 * receives a view of the list and runs it. Order matters, because the later steps index or alter
 * tables that the first one creates.
 */
#include "workflows/workflow_migrations.hpp"

#include <array>

namespace kestro::workflows {

namespace {

using sql::ColumnDef;
using sql::IndexColumn;
using sql::IndexDef;
using sql::MigrationStatement;
using sql::TableDef;
using T = sql::ColumnType;
using Statements = std::vector<MigrationStatement>;

constexpr ColumnDef kDefinitionColumns[] = {
    {"id", T::Text, true, {}, true},
    {"name", T::Text, true},
    {"version", T::Integer, true, std::int32_t{1}},
    {"dag_data", T::Blob, true},
    {"step_metadata", T::Text, true},
    {"created_at", T::BigInteger, true},
};

// Not the final shape of the table: the third migration adds `namespace`, so a new column belongs
// in a new migration, not here.
constexpr ColumnDef kRunColumns[] = {
    {"id", T::Text, true, {}, true},
    {"definition_id", T::Text, true},
    {"params", T::Text},
    {"state", T::Text, true, std::string_view{"pending"}},
    {"started_at", T::BigInteger},
    {"completed_at", T::BigInteger},
    {"error", T::Text},
    {"parent_run_id", T::Text},
    {"parent_node_name", T::Text},
    {"created_at", T::BigInteger, true},
};

// fan_in_data exists from the first migration until the fourth drops it; the compensation columns
// are added by the first migration so that tables created before them catch up.
constexpr ColumnDef kNodeColumns[] = {
    {"id", T::Text, true, {}, true},
    {"run_id", T::Text, true},
    {"node_name", T::Text, true},
    {"job_id", T::Text},
    {"status", T::Text, true, std::string_view{"pending"}},
    {"result_hash", T::Text},
    {"fan_out_count", T::Integer},
    {"fan_in_data", T::Text},
    {"started_at", T::BigInteger},
    {"completed_at", T::BigInteger},
    {"error", T::Text},
};

// Name and type alone, with no default, so existing rows simply hold NULL in these columns once
// they are added.
constexpr ColumnDef kCompensationColumns[] = {
    {"compensation_job_id", T::Text},
    {"compensation_started_at", T::BigInteger},
    {"compensation_completed_at", T::BigInteger},
    {"compensation_error", T::Text},
};

// Column order matters in the composite arrays: an index on run_id, then node_name also serves a
// lookup by run_id alone, but not one by node_name alone.
constexpr IndexColumn kNameVersion[] = {{"name"}, {"version"}};
constexpr IndexColumn kRunName[] = {{"run_id"}, {"node_name"}};
constexpr IndexColumn kName[] = {{"name"}};
constexpr IndexColumn kDefinitionId[] = {{"definition_id"}};
constexpr IndexColumn kState[] = {{"state"}};
constexpr IndexColumn kRunId[] = {{"run_id"}};
constexpr IndexColumn kRunStatus[] = {{"run_id"}, {"status"}};
constexpr IndexColumn kCreatedAt[] = {{"created_at"}};
constexpr IndexColumn kNamespaceCreatedAt[] = {{"namespace"}, {"created_at"}};

constexpr IndexDef kInitialIndexes[] = {
    {"idx_wf_def_name_version", "workflow_definitions", kNameVersion, true},
    {"idx_wf_node_run_name", "workflow_nodes", kRunName, true},
    {"idx_wf_def_name", "workflow_definitions", kName},
    {"idx_wf_run_def", "workflow_runs", kDefinitionId},
    {"idx_wf_run_state", "workflow_runs", kState},
    {"idx_wf_node_run", "workflow_nodes", kRunId},
    {"idx_wf_node_status", "workflow_nodes", kRunStatus},
};

// Yields 14 statements: 3 tables, 7 indexes, then 4 added columns. The tables must come first,
// since the rest refer to them.
Statements up_0001_workflow_initial(bool pg) {
    Statements out;
    for (const TableDef& table : {TableDef{"workflow_definitions", kDefinitionColumns},
                                  TableDef{"workflow_runs", kRunColumns}, TableDef{"workflow_nodes", kNodeColumns}})
        out.push_back(sql::create_table_sql(pg, table));
    for (const IndexDef& index : kInitialIndexes) out.push_back(sql::create_index_sql(index));
    for (const ColumnDef& column : kCompensationColumns)
        out.push_back(sql::alter_table_add_column_sql(pg, "workflow_nodes", column));
    return out;
}

// The flag is ignored because the index text takes no dialect.
Statements up_0002_workflow_indexes(bool) {
    return {sql::create_index_sql({"idx_workflow_runs_created_at", "workflow_runs", kCreatedAt})};
}

// The column must precede the index that names it. Runs stored earlier get a NULL namespace.
Statements up_0003_workflow_run_namespace(bool pg) {
    return {sql::alter_table_add_column_sql(pg, "workflow_runs", {"namespace", T::Text}),
            sql::create_index_sql({"idx_workflow_runs_namespace_created_at", "workflow_runs", kNamespaceCreatedAt})};
}

// No index above covers fan_in_data, which matters because SQLite refuses to drop an indexed
// column.
Statements up_0004_workflow_drop_fan_in_data(bool pg) {
    return {sql::alter_table_drop_column_sql(pg, "workflow_nodes", "fan_in_data")};
}

// Append new steps at the end and raise the array size with them; a fifth entry without that does
// not compile.
constexpr std::array<sql::Migration, 4> kMigrations = {{
    {"0001_workflow_initial", &up_0001_workflow_initial},
    {"0002_workflow_indexes", &up_0002_workflow_indexes},
    {"0003_workflow_run_namespace", &up_0003_workflow_run_namespace},
    {"0004_workflow_drop_fan_in_data", &up_0004_workflow_drop_fan_in_data},
}};

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const sql::Migration> workflow_migrations() { return kMigrations; }

}  // namespace kestro::workflows
