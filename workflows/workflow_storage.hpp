#pragma once
// The workflow store of a queue: the form that matches the queue's job store, holding the queue's
// namespace and sharing the job store's pool (SQL) or client settings and key prefix (Redis). It keeps no connection and no data, so copies are cheap.
// Every operation forwards to the form held; workflow errors travel as QueueErrors showing their
// message alone.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/storage.hpp"
#include "workflows/pg_workflow_storage.hpp"
#include "workflows/records.hpp"
#include "workflows/redis_workflow_storage.hpp"
#include "workflows/sqlite_workflow_storage.hpp"

namespace kestro::workflows {

class WorkflowStorage {
public:
    using Backend = std::variant<SqliteWorkflowStorage, PgWorkflowStorage, RedisWorkflowStorage>;

    explicit WorkflowStorage(Backend backend) : backend_(std::move(backend)) {}

    // The form for `storage`, built without touching the database.
    static WorkflowStorage for_storage(const Storage& storage, std::optional<std::string> ns);

    // The same migration work as migrate(), for a store that is about to be used.
    Status run_migrations() const;

    Result<std::optional<WorkflowRun>> get_run(const std::string& run_id) const;
    Result<std::vector<WorkflowRun>> list_runs(const std::optional<std::string>& definition_name, std::optional<WorkflowRunState> state, std::int64_t limit, std::int64_t offset) const;
    Result<std::vector<WorkflowRun>> list_runs_after(const std::optional<std::string>& definition_name, std::optional<WorkflowRunState> state, std::int64_t limit, const std::optional<RunCursor>& cursor) const;
    Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const;
    Status create_run(const WorkflowRun& run) const;
    Status update_run_state(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error) const;
    Status set_run_completed_at(const std::string& run_id, std::int64_t completed_at) const;
    // State, error and completed_at in one write, only while the run is unfinished (is_unfinished); true
    // when this call wrote them. Of two calls racing to finish a run, one does.
    Result<bool> finish_run(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                            std::int64_t completed_at) const;
    Result<bool> ensure_run_in_namespace(const std::string& run_id) const;
    Result<std::optional<WorkflowDefinition>> find_definition(const std::string& name, std::optional<std::int32_t> version) const;
    Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const;
    Status insert_definition(const WorkflowDefinition& definition) const;
    Result<std::optional<WorkflowNode>> get_node(const std::string& run_id, const std::string& node_name) const;
    Result<std::vector<WorkflowNode>> list_nodes(const std::string& run_id) const;
    Result<std::vector<WorkflowNode>> list_fan_out_children(const std::string& run_id, const std::string& prefix) const;
    Status insert_node(const WorkflowNode& node) const;
    Status insert_fan_out_children(const std::vector<WorkflowNode>& children) const;
    Result<bool> finalize_fan_out_parent(const std::string& run_id, const std::string& node_name, bool succeeded, const std::optional<std::string>& error, std::int64_t completed_at) const;
    Status set_node_job_id(const std::string& run_id, const std::string& node_name, const std::string& job_id) const;
    Status set_node_status(const std::string& run_id, const std::string& node_name, WorkflowNodeStatus status) const;
    // Marks a pending node running; a node past pending keeps its status and started_at.
    Status set_node_running(const std::string& run_id, const std::string& node_name, std::int64_t started_at) const;
    Status set_node_failed(const std::string& run_id, const std::string& node_name, const std::string& error) const;
    Status set_node_completed(const std::string& run_id, const std::string& node_name, std::int64_t completed_at, const std::optional<std::string>& result_hash) const;
    Status set_node_fan_out_count(const std::string& run_id, const std::string& node_name, std::int32_t count) const;
    Status set_node_compensating(const std::string& run_id, const std::string& node_name, const std::string& compensation_job_id, std::int64_t started_at) const;
    Status set_node_compensated(const std::string& run_id, const std::string& node_name, std::int64_t completed_at) const;
    Status set_node_compensation_failed(const std::string& run_id, const std::string& node_name, const std::string& error, std::int64_t completed_at) const;
    Result<std::vector<std::string>> migrate() const;

    const Backend& backend() const { return backend_; }

private:
    Backend backend_;
};

}  // namespace kestro::workflows
