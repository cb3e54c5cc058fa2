#pragma once
// Submitting a workflow run: find or store the definition, create the run, then one node per step in
// topological order, enqueueing a job for each runnable step with `depends_on` set to the jobs of its
// predecessors, so the ordinary scheduler runs the steps in order. Nothing is undone on failure.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/storage/storage.hpp"
#include "workflows/workflow_storage.hpp"

namespace kestro::workflows {

struct WorkflowSubmission {
    std::string name;
    std::int32_t version = 1;
    Bytes dag_bytes;
    StepMetadataMap step_metadata;
    std::unordered_map<std::string, Bytes> node_payloads;
    std::string queue_default = "default";
    std::optional<std::string> params_json;
    std::optional<std::string> parent_run_id;
    std::optional<std::string> parent_node_name;
    std::unordered_set<std::string> deferred_node_names;
    std::unordered_map<std::string, std::string> cache_hit_nodes;  // step name -> result hash
    std::optional<std::string> namespace_;
    std::optional<std::int64_t> result_ttl_ms;
    std::int64_t default_timeout_ms = 300000;
    std::int32_t default_priority = 0;
    std::int32_t default_max_retries = 3;
};

// Invalid reaches Python as ValueError with `text`; Store as RuntimeError with the error's message.
struct WorkflowSubmitError {
    enum class Kind : std::uint8_t { Invalid, Store };
    Kind kind;
    std::string text;  // Invalid only
    std::optional<QueueError> error;  // Store only

    static WorkflowSubmitError invalid(std::string text) { return {Kind::Invalid, std::move(text), std::nullopt}; }
    static WorkflowSubmitError store(QueueError error) { return {Kind::Store, {}, std::move(error)}; }
    std::string message() const { return kind == Kind::Invalid ? text : error->message(); }
};

// A step in topological order with its predecessors in the order of the graph's edges.
struct WorkflowStep {
    std::string name;
    std::vector<std::string> predecessors;
};

// (run id, definition id).
std::expected<std::pair<std::string, std::string>, WorkflowSubmitError> submit_workflow_in_store(
    Storage& jobs, const WorkflowStorage& store, const WorkflowSubmission& submission);

Result<std::vector<WorkflowStep>> parse_workflow_dag(const Bytes& dag_bytes);

// {"workflow_node_name":"...","workflow_run_id":"..."}: how a job finds its node.
std::string workflow_job_metadata(const std::string& run_id, const std::string& node_name);

// Reads the submitted step-metadata text; the error is the invalid-step-metadata message.
Result<StepMetadataMap> parse_step_metadata_arg(std::string_view text);

}  // namespace kestro::workflows
