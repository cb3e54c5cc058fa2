#pragma once
// The Redis workflow store: definitions, runs and nodes as hashes beside the jobs, under the job
// store's key prefix, with sets and sorted sets as indexes. It holds the job store (for its client
// settings and prefix) and the queue's namespace, nothing else; every operation takes its own
// connection from the job store's client. Writes that must not create or half-write a record run as
// Lua scripts that check before they write.
//
// Keys after the prefix: wf:run:{run}, wf:node:{run}:{node}, wf:def:{def} (hashes);
// wf:run_nodes:{run}, wf:children:{parent run} (sets); wf:runs:all, wf:runs:by_state:{state},
// wf:runs:by_def:{def} (sorted by created_at); wf:def:by_name:{name} (sorted by version).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "workflows/records.hpp"
#include "workflows/sql_workflow_store.hpp"

namespace kestro::workflows {

class RedisWorkflowStorage {
public:
    // Field name -> the raw reply value of a hash.
    using FieldMap = std::map<std::string, redis::Reply, std::less<>>;

    RedisWorkflowStorage(std::shared_ptr<redis::RedisStorage> jobs, std::optional<std::string> ns)
        : jobs_(std::move(jobs)), namespace_(std::move(ns)) {}

    const std::optional<std::string>& workflow_namespace() const { return namespace_; }

    // Redis keeps no schema: nothing to apply, and the server is not contacted.
    Result<std::vector<std::string>> migrate() const { return std::vector<std::string>{}; }
    Result<bool> ensure_run_in_namespace(const std::string& run_id) const;

    // ---- runs and definitions ----
    Result<std::optional<WorkflowRun>> get_run(const std::string& run_id) const;
    Result<std::vector<WorkflowRun>> list_runs(const std::optional<std::string>& definition_name,
                                               std::optional<WorkflowRunState> state, std::int64_t limit,
                                               std::int64_t offset) const;
    Result<std::vector<WorkflowRun>> list_runs_after(const std::optional<std::string>& definition_name,
                                                     std::optional<WorkflowRunState> state, std::int64_t limit,
                                                     const std::optional<RunCursor>& cursor) const;
    Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const;
    Status create_run(const WorkflowRun& run) const;
    // A run id without a run hash changes nothing.
    Status update_run_state(const std::string& run_id, WorkflowRunState state,
                            const std::optional<std::string>& error) const;
    Status set_run_completed_at(const std::string& run_id, std::int64_t completed_at) const;
    Result<bool> finish_run(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                            std::int64_t completed_at) const;
    Result<std::optional<WorkflowDefinition>> find_definition(const std::string& name,
                                                              std::optional<std::int32_t> version) const;
    Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const;
    // Refused with the already-exists error when the name already has that version.
    Status insert_definition(const WorkflowDefinition& definition) const;

    // ---- nodes ----
    Result<std::optional<WorkflowNode>> get_node(const std::string& run_id, const std::string& node_name) const;
    Result<std::vector<WorkflowNode>> list_nodes(const std::string& run_id) const;
    // Nodes whose name begins with `prefix`, byte for byte.
    Result<std::vector<WorkflowNode>> list_fan_out_children(const std::string& run_id, const std::string& prefix) const;
    // Both inserts refuse a node name the run already has (or one given twice) and then write nothing.
    Status insert_node(const WorkflowNode& node) const;
    Status insert_fan_out_children(const std::vector<WorkflowNode>& children) const;
    // Compare-and-set: changes an existing parent only while it is none of completed, failed,
    // skipped, cache_hit.
    Result<bool> finalize_fan_out_parent(const std::string& run_id, const std::string& node_name, bool succeeded,
                                         const std::optional<std::string>& error, std::int64_t completed_at) const;
    // Sets the fields, in order, on an existing node; node-not-found otherwise.
    Status hset_if_exists(const std::string& run_id, const std::string& node_name,
                          const std::vector<std::pair<std::string, std::string>>& fields) const;
    // Runs `script` on the node's hash; the script answers 1 when the node exists.
    Status update_node_script(const std::string& run_id, const std::string& node_name, std::string_view script,
                              const redis::Argv& args) const;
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

    // ---- readers of hash replies ----
    static Result<FieldMap> hash_reply_fields(const redis::Reply& reply);
    static Result<const redis::Reply*> required_field(const FieldMap& fields, std::string_view name);
    static Result<std::string> value_text(const redis::Reply& value);
    static Result<std::optional<std::string>> optional_value_text(const redis::Reply* value);
    static Result<Bytes> value_bytes(const redis::Reply& value);
    static Result<std::int32_t> parse_i32_field(std::string_view text);
    static Result<std::int64_t> parse_i64_field(std::string_view text);
    static std::string decimal_text(std::int64_t value) { return std::to_string(value); }
    static Result<WorkflowRun> parse_run_hash(const FieldMap& fields);
    static Result<WorkflowNode> parse_node_hash(const FieldMap& fields);

    // ---- keys ----
    std::string run_key(std::string_view run_id) const { return jobs_->prefix() + "wf:run:" + std::string(run_id); }
    std::string node_key(std::string_view run_id, std::string_view node_name) const {
        return jobs_->prefix() + "wf:node:" + std::string(run_id) + ":" + std::string(node_name);
    }
    std::string def_key(std::string_view id) const { return jobs_->prefix() + "wf:def:" + std::string(id); }
    std::string run_nodes_key(std::string_view run_id) const {
        return jobs_->prefix() + "wf:run_nodes:" + std::string(run_id);
    }
    std::string children_key(std::string_view parent) const {
        return jobs_->prefix() + "wf:children:" + std::string(parent);
    }
    std::string runs_all_key() const { return jobs_->prefix() + "wf:runs:all"; }
    std::string runs_by_state_key(std::string_view state) const {
        return jobs_->prefix() + "wf:runs:by_state:" + std::string(state);
    }
    std::string runs_by_def_key(std::string_view def) const {
        return jobs_->prefix() + "wf:runs:by_def:" + std::string(def);
    }
    std::string def_by_name_key(std::string_view name) const {
        return jobs_->prefix() + "wf:def:by_name:" + std::string(name);
    }

private:
    Result<redis::Client::Lease> connect() const;
    // A run read on an open connection, with the namespace rule applied.
    Result<std::optional<WorkflowRun>> read_run(redis::Connection& c, const std::string& run_id) const;
    // The index a listing reads, or none when the definition name has no definition.
    Result<std::optional<std::string>> listing_index(redis::Connection& c,
                                                     const std::optional<std::string>& definition_name,
                                                     std::optional<WorkflowRunState> state) const;
    // Every run of `index`, newest first, that is visible and in `state` when one is given.
    Result<std::vector<WorkflowRun>> read_listed(redis::Connection& c, const std::vector<std::string>& ids,
                                                 std::optional<WorkflowRunState> state) const;
    Status insert_nodes(const std::vector<WorkflowNode>& nodes) const;

    std::shared_ptr<redis::RedisStorage> jobs_;
    std::optional<std::string> namespace_;
};

}  // namespace kestro::workflows
