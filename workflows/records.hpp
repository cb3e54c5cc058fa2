#pragma once
// The three workflow records, the run and node state enumerations and the workflow error. Every
// store speaks these; a stored state text that names no state reads as pending.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/queue_error.hpp"
#include "workflows/step_metadata.hpp"

namespace kestro::workflows {

enum class WorkflowRunState : std::uint8_t {
    Pending, Running, Paused, Completed, CompletedWithFailures, Failed, Cancelled, Compensating, Compensated,
    CompensationFailed,
};

enum class WorkflowNodeStatus : std::uint8_t {
    Pending, Running, Completed, Failed, Skipped, WaitingApproval, CacheHit, Compensating, Compensated,
    CompensationFailed,
};

std::string_view state_text(WorkflowRunState state);
std::string_view status_text(WorkflowNodeStatus status);
// Exact, case-sensitive; none for any other text.
std::optional<WorkflowRunState> parse_run_state(std::string_view text);
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text);
// Stored texts: what names nothing reads as pending.
inline WorkflowRunState stored_run_state(std::string_view text) {
    return parse_run_state(text).value_or(WorkflowRunState::Pending);
}
inline WorkflowNodeStatus stored_node_status(std::string_view text) {
    return parse_node_status(text).value_or(WorkflowNodeStatus::Pending);
}

// completed, completed_with_failures, failed, cancelled, compensated, compensation_failed.
bool is_terminal(WorkflowRunState state);
// pending, running, paused: the states a node result may still finish a run from. A run that ended,
// or is being compensated, keeps its state, error and completed_at.
bool is_unfinished(WorkflowRunState state);
// The state texts of every run state that is not unfinished, for the stores' guarded finish.
const std::vector<std::string>& finished_state_texts();
// completed, failed, skipped, cache_hit, compensated, compensation_failed.
bool is_terminal(WorkflowNodeStatus status);

struct WorkflowDefinition {
    std::string id;
    std::string name;
    std::int32_t version = 1;
    Bytes dag_data;
    StepMetadataMap step_metadata;
    std::int64_t created_at = 0;
};

struct WorkflowRun {
    std::string id;
    std::string definition_id;
    std::optional<std::string> params;
    WorkflowRunState state = WorkflowRunState::Pending;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    std::optional<std::string> parent_run_id;
    std::optional<std::string> parent_node_name;
    std::int64_t created_at = 0;
};

struct WorkflowNode {
    std::string id;
    std::string run_id;
    std::string node_name;
    std::optional<std::string> job_id;
    WorkflowNodeStatus status = WorkflowNodeStatus::Pending;
    std::optional<std::string> result_hash;
    std::optional<std::int32_t> fan_out_count;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    std::optional<std::string> compensation_job_id;
    std::optional<std::int64_t> compensation_started_at;
    std::optional<std::int64_t> compensation_completed_at;
    std::optional<std::string> compensation_error;
};

// The workflow stores' errors. Each travels as a QueueError whose text is the message alone.
namespace workflow_error {
QueueError definition_not_found(std::string_view id);
QueueError run_not_found(std::string_view run_id);
QueueError node_not_found(std::string_view run_id, std::string_view node_name);
QueueError invalid_transition(WorkflowRunState from, WorkflowRunState to);
QueueError invalid_dag(std::string_view text);
QueueError definition_already_exists(std::string_view name, std::int32_t version);
QueueError invalid_step_metadata(std::string_view text);
}  // namespace workflow_error

// A QueueError that shows `text` alone.
inline QueueError message_error(std::string text) { return QueueError::Other{std::move(text)}; }

}  // namespace kestro::workflows
