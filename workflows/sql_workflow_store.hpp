#pragma once
// The SQL workflow store, written once for both SQL dialects. `Access` supplies what differs between
// them: how a connection is checked out (the job store's own pool), the dialect, and how the
// workflow migrations run on a connection. Every operation checks out one connection per statement,
// runs in autocommit (only the batched child insert opens a transaction) and keeps nothing between
// calls. Statement texts use "?" placeholders; the PostgreSQL form renumbers them before sending.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/value.hpp"
#include "workflows/records.hpp"

namespace kestro::workflows {

// (created_at, run id) of the last run of the previous page.
using RunCursor = std::pair<std::int64_t, std::string>;

// "?" -> "$1", "$2", ... in order, quotes and comments not considered.
std::string rewrite_placeholders_pg(std::string_view text);

// `Access` is a small value type with:
//   static constexpr sql::Dialect dialect;
//   Result<Lease> checkout() const;   a pooled connection whose `*lease` offers query(), execute(),
//                                     begin(), commit(), rollback() and in_transaction()
//   Result<std::vector<std::string>> migrate() const;   the workflow migrations on one connection
// SqliteAccess (sqlite_workflow_storage.hpp) is the SQLite form. The PostgreSQL form is the same
// store over a PostgresAccess holding the job store's PostgresStorage: checkout() is its conn()
// (search path set to the queue's schema), migrate() runs run_migrations_pg with
// kWorkflowMigrationsTable on one such connection; statements are renumbered by
// rewrite_placeholders_pg because `dialect` is Postgres. It then joins WorkflowStorage::Backend and
// WorkflowStorage::for_storage as the PostgreSQL job store joins Storage::Backend.
template <class Access>
class SqlWorkflowStore {
public:
    SqlWorkflowStore(Access access, std::optional<std::string> ns) : access_(std::move(access)), namespace_(std::move(ns)) {}

    const std::optional<std::string>& workflow_namespace() const { return namespace_; }
    const Access& access() const { return access_; }

    // ---- access and migrations ----
    Result<bool> ensure_run_in_namespace(const std::string& run_id) const;
    Result<std::vector<std::string>> migrate() const;

    // ---- runs ----
    Result<std::optional<WorkflowRun>> get_run(const std::string& run_id) const;
    Result<std::vector<WorkflowRun>> list_runs(const std::optional<std::string>& definition_name,
                                               std::optional<WorkflowRunState> state, std::int64_t limit,
                                               std::int64_t offset) const;
    Result<std::vector<WorkflowRun>> list_runs_after(const std::optional<std::string>& definition_name,
                                                     std::optional<WorkflowRunState> state, std::int64_t limit,
                                                     const std::optional<RunCursor>& cursor) const;
    Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const;
    Status create_run(const WorkflowRun& run) const;
    Status update_run_state(const std::string& run_id, WorkflowRunState state,
                            const std::optional<std::string>& error) const;
    Status set_run_completed_at(const std::string& run_id, std::int64_t completed_at) const;
    Result<bool> finish_run(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                            std::int64_t completed_at) const;

    // ---- definitions ----
    Result<std::optional<WorkflowDefinition>> find_definition(const std::string& name,
                                                              std::optional<std::int32_t> version) const;
    Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const;
    Status insert_definition(const WorkflowDefinition& definition) const;

    // ---- nodes ----
    Result<std::optional<WorkflowNode>> get_node(const std::string& run_id, const std::string& node_name) const;
    Result<std::vector<WorkflowNode>> list_nodes(const std::string& run_id) const;
    // Nodes whose name begins with `prefix`, compared exactly (byte for byte, case-sensitive).
    Result<std::vector<WorkflowNode>> list_fan_out_children(const std::string& run_id, const std::string& prefix) const;
    Status insert_node(const WorkflowNode& node) const;
    // All or none, in one transaction.
    Status insert_fan_out_children(const std::vector<WorkflowNode>& children) const;
    // Compare-and-set: changes the node only while it is none of completed, failed, skipped, cache_hit.
    Result<bool> finalize_fan_out_parent(const std::string& run_id, const std::string& node_name, bool succeeded,
                                         const std::optional<std::string>& error, std::int64_t completed_at) const;
    Status set_node_job_id(const std::string& run_id, const std::string& node_name, const std::string& job_id) const;
    Status set_node_status(const std::string& run_id, const std::string& node_name, WorkflowNodeStatus status) const;
    Status set_node_running(const std::string& run_id, const std::string& node_name, std::int64_t started_at) const;
    Status set_node_failed(const std::string& run_id, const std::string& node_name, const std::string& error) const;
    Status set_node_completed(const std::string& run_id, const std::string& node_name, std::int64_t completed_at,
                              const std::optional<std::string>& result_hash) const;
    Status set_node_fan_out_count(const std::string& run_id, const std::string& node_name, std::int32_t count) const;
    Status set_node_compensating(const std::string& run_id, const std::string& node_name,
                                 const std::string& compensation_job_id, std::int64_t started_at) const;
    Status set_node_compensated(const std::string& run_id, const std::string& node_name,
                                std::int64_t completed_at) const;
    Status set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                        const std::string& error, std::int64_t completed_at) const;

private:
    sql::Statement statement(std::string text, std::vector<sql::Bind> binds) const;
    Result<std::vector<sql::Row>> query(std::string text, std::vector<sql::Bind> binds) const;
    Result<std::int64_t> execute(std::string text, std::vector<sql::Bind> binds) const;
    Result<std::vector<WorkflowRun>> query_runs(std::string text, std::vector<sql::Bind> binds) const;
    Result<std::vector<WorkflowNode>> query_nodes(std::string text, std::vector<sql::Bind> binds) const;
    Result<std::optional<WorkflowDefinition>> query_definition(std::string text, std::vector<sql::Bind> binds) const;
    // One single-row node change: namespace check, the UPDATE, and node-not-found when no row matched.
    Status update_node(const std::string& run_id, const std::string& node_name, std::string text,
                       std::vector<sql::Bind> values) const;
    sql::Bind ns_bind() const;

    Access access_;
    std::optional<std::string> namespace_;
};

}  // namespace kestro::workflows
