#pragma once
// The workflow operations that combine several store calls or reach the job store: node results
// and the fail-fast cascade, run finalization, node skipping, run cancellation, fan-out and deferred
// node jobs. No lock or transaction spans two store calls; what an earlier call wrote stays when a
// later one fails. The PyQueue methods run these with the interpreter lock released.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/storage.hpp"
#include "workflows/workflow_storage.hpp"

namespace kestro::workflows {

// The job store and workflow store of one queue, with the queue's namespace and job defaults.
struct WorkflowContext {
    Storage& jobs;
    const WorkflowStorage& store;
    const Namespace& ns;
    std::optional<std::int64_t> result_ttl_ms;
};

// ---- results and finalization ----

struct NodeResult {
    enum class Kind : std::uint8_t { JobNotFound, NotWorkflowJob, Recorded };
    Kind kind = Kind::NotWorkflowJob;
    std::string run_id;
    std::string node_name;
    std::optional<std::string> final_state;  // "completed" / "failed" when this call finalized the run
};

// Records a node job's outcome, cascades a failure to the run's pending nodes unless `skip_cascade`,
// and finalizes the run once no node is open, unless it has already ended (cancelled, failed,
// completed, in compensation): a step still running then only records its own node. The failure of a
// job the store cancelled for a failed or cancelled prerequisite skips its node, as that failure's
// cascade would, and cascades nothing itself.
Result<NodeResult> mark_workflow_node_result(const WorkflowContext& ctx, const std::string& job_id, bool succeeded,
                                             const std::optional<std::string>& error, bool skip_cascade,
                                             const std::optional<std::string>& result_hash);
// "completed" or "failed" when every node of the run is terminal and this call finished the run; none
// otherwise (a run that has already ended keeps its state).
Result<std::optional<std::string>> finalize_run_if_terminal(const WorkflowStorage& store, const std::string& run_id);
// Every pending node of `nodes` whose job can no longer run (cancelled now or before, or gone) becomes
// skipped; one whose job has started becomes running and is left to its own result, and one whose job has
// ended or waits for a retry is left pending for its result. Failures are logged and passed over.
void cascade_skip_pending_nodes(const WorkflowContext& ctx, const std::string& run_id,
                                const std::vector<WorkflowNode>& nodes);

// ---- node transitions and cancellation ----

// Cancels the node's job (logged when that fails) and marks it skipped; a missing node is no error.
Status skip_workflow_node(const WorkflowContext& ctx, const std::string& run_id, const std::string& node_name);
// Cancels the run and every unfinished run below it, depth first, each once.
Status cancel_workflow_run(const WorkflowContext& ctx, const std::string& run_id);

// ---- fan-out and deferred node jobs ----

struct NodeJobOptions {
    std::string task_name;
    std::string queue;
    std::int32_t max_retries = 0;
    std::int64_t timeout_ms = 0;
    std::int32_t priority = 0;
};

inline constexpr std::size_t kMaxFanOutChildren = 10000;

// The child job ids in child order. The parent and the child names are checked, and the child
// nodes inserted, before any child job is enqueued. When an enqueue fails part way, the children left
// without a job are failed with its error and the parent still gets its count, so the run can end; the
// call then fails with that error (the jobs already enqueued stay and report to their nodes).
Result<std::vector<std::string>> expand_fan_out(const WorkflowContext& ctx, const std::string& run_id,
                                                const std::string& parent_node_name,
                                                const std::vector<std::string>& child_names,
                                                const std::vector<Bytes>& child_payloads, const NodeJobOptions& job);
// (all succeeded, child job ids) for the one caller whose finalization of the parent succeeded.
Result<std::optional<std::pair<bool, std::vector<std::string>>>> check_fan_out_completion(
    const WorkflowStorage& store, const std::string& run_id, const std::string& parent_node_name);
// The new job's id; the node must exist before its job is enqueued.
Result<std::string> create_deferred_job(const WorkflowContext& ctx, const std::string& run_id,
                                        const std::string& node_name, const Bytes& payload, const NodeJobOptions& job);

}  // namespace kestro::workflows
