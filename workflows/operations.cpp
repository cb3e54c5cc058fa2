#include "workflows/operations.hpp"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/uuid.hpp"
#include "workflows/submission.hpp"

namespace kestro::workflows {

namespace {

constexpr std::string_view kLogOps = "_kestro::py_queue::workflow_ops";
constexpr std::string_view kLogNodes = "_kestro::py_queue::workflow_ops::nodes";
constexpr std::string_view kLogLifecycle = "_kestro::py_queue::workflow_ops::lifecycle";

bool any_open(const std::vector<WorkflowNode>& nodes) {
    for (const WorkflowNode& n : nodes)
        if (!is_terminal(n.status)) return true;
    return false;
}

bool any_failed(const std::vector<WorkflowNode>& nodes) {
    for (const WorkflowNode& n : nodes)
        if (n.status == WorkflowNodeStatus::Failed) return true;
    return false;
}

// The error of the first failed node that has one, in list order.
std::optional<std::string> first_failure(const std::vector<WorkflowNode>& nodes) {
    for (const WorkflowNode& n : nodes)
        if (n.status == WorkflowNodeStatus::Failed && n.error) return n.error;
    return std::nullopt;
}

// The run and node a job belongs to, from its metadata; none for a job outside any workflow.
std::optional<std::pair<std::string, std::string>> workflow_keys(const std::optional<std::string>& metadata) {
    if (!metadata) return std::nullopt;
    auto doc = nlohmann::json::parse(*metadata, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto run = doc.find("workflow_run_id");
    auto node = doc.find("workflow_node_name");
    if (run == doc.end() || node == doc.end() || !run->is_string() || !node->is_string()) return std::nullopt;
    return std::pair{run->get<std::string>(), node->get<std::string>()};
}

Status load_run(const WorkflowStorage& store, const std::string& run_id) {
    auto run = store.get_run(run_id);
    if (!run) return fail(std::move(run).error());
    if (!*run) return fail(workflow_error::run_not_found(run_id));
    return {};
}

NewJob node_job(const WorkflowContext& ctx, const NodeJobOptions& options, Bytes payload, const std::string& run_id,
                const std::string& node_name, std::int64_t t) {
    NewJob job;
    job.task_name = options.task_name;
    job.payload = std::move(payload);
    job.queue = options.queue;
    job.priority = options.priority;
    job.max_retries = options.max_retries;
    job.timeout_ms = options.timeout_ms;
    job.metadata = workflow_job_metadata(run_id, node_name);
    job.namespace_ = ctx.ns;
    job.result_ttl_ms = ctx.result_ttl_ms;
    job.scheduled_at = t;
    return job;
}

// A job the store cancelled because a job it waited on failed or was cancelled: it never ran.
bool cancelled_by_prerequisite(const Job& job) {
    return job.status == JobStatus::Cancelled && job.error &&
           (job.error->starts_with("dependency failed: ") || job.error->starts_with("dependency cancelled: "));
}

// Whether the cascade may skip a pending node with this job: only while the job can no longer run. The
// cancel and a worker's claim are each atomic on the job, so a job the cancel did not end has started,
// has ended, or waits for a retry, and its own result ends the node. A job already started makes the node
// running here, whichever comes first of this and the tracker's start report (which moves only a pending
// node). When the job cannot be read the node is skipped, as before.
bool job_can_no_longer_run(const WorkflowContext& ctx, const std::string& run_id, const WorkflowNode& node) {
    const std::string& job_id = *node.job_id;
    auto cancelled = ctx.jobs.cancel_job(job_id, ctx.ns);
    if (!cancelled)
        LOG_WARN(kLogOps, "[kestro] cancel_job({}) failed during cascade skip for run {}: {}", job_id, run_id,
                 cancelled.error().message());
    else if (*cancelled)
        return true;
    auto job = ctx.jobs.get_job(job_id, ctx.ns);
    if (!job) {
        LOG_WARN(kLogOps, "[kestro] reading job {} failed during cascade skip for run {}: {}", job_id, run_id,
                 job.error().message());
        return true;
    }
    if (!*job || (*job)->status == JobStatus::Cancelled) return true;
    if ((*job)->status == JobStatus::Running) {
        if (auto running = ctx.store.set_node_running(run_id, node.node_name, (*job)->started_at.value_or(now_ms()));
            !running)
            LOG_WARN(kLogOps, "[kestro] marking node '{}' running failed for run {}: {}", node.node_name, run_id,
                     running.error().message());
    }
    return false;
}

}  // namespace

void cascade_skip_pending_nodes(const WorkflowContext& ctx, const std::string& run_id,
                                const std::vector<WorkflowNode>& nodes) {
    for (const WorkflowNode& node : nodes) {
        if (node.status != WorkflowNodeStatus::Pending) continue;
        if (node.job_id && !job_can_no_longer_run(ctx, run_id, node)) continue;
        if (auto skipped = ctx.store.set_node_status(run_id, node.node_name, WorkflowNodeStatus::Skipped); !skipped)
            LOG_WARN(kLogOps, "[kestro] skip node '{}' failed for run {}: {}", node.node_name, run_id,
                     skipped.error().message());
    }
}

Result<NodeResult> mark_workflow_node_result(const WorkflowContext& ctx, const std::string& job_id, bool succeeded,
                                             const std::optional<std::string>& error, bool skip_cascade,
                                             const std::optional<std::string>& result_hash) {
    auto job = ctx.jobs.get_job(job_id, ctx.ns);
    if (!job) return fail(std::move(job).error());
    if (!*job) return NodeResult{NodeResult::Kind::JobNotFound, {}, {}, {}};
    auto keys = workflow_keys((*job)->metadata);
    if (!keys) return NodeResult{NodeResult::Kind::NotWorkflowJob, {}, {}, {}};
    auto& [run_id, node_name] = *keys;

    const std::int64_t now = now_ms();
    // A step cancelled by its prerequisite's failure never ran: its node ends as the cascade of that failure
    // ends it (skipped), whichever of the two is reported first, and the failure itself fails the run.
    const bool skipped = !succeeded && cancelled_by_prerequisite(**job);
    if (succeeded) {
        KESTRO_TRY(ctx.store.set_node_completed(run_id, node_name, now, result_hash));
    } else if (skipped) {
        KESTRO_TRY(ctx.store.set_node_status(run_id, node_name, WorkflowNodeStatus::Skipped));
    } else {
        KESTRO_TRY(ctx.store.set_node_failed(run_id, node_name, error.value_or("failed")));
        if (!skip_cascade) {
            auto nodes = ctx.store.list_nodes(run_id);
            if (!nodes) return fail(std::move(nodes).error());
            cascade_skip_pending_nodes(ctx, run_id, *nodes);
        }
    }
    auto nodes = ctx.store.list_nodes(run_id);
    if (!nodes) return fail(std::move(nodes).error());
    NodeResult result{NodeResult::Kind::Recorded, run_id, node_name, std::nullopt};
    if (any_open(*nodes)) return result;
    const bool failed = (!succeeded && !skipped) || any_failed(*nodes);
    // A success or a skip that ends a run some other node failed: the run keeps that failure's error.
    std::optional<std::string> run_error = error;
    if (skipped || (failed && succeeded && !run_error)) run_error = first_failure(*nodes);
    // A run that has already ended (cancelled, failed, completed, or being compensated) is not finished
    // again by a step that was still running: its state, error and completed_at stay.
    auto finished = ctx.store.finish_run(run_id, failed ? WorkflowRunState::Failed : WorkflowRunState::Completed,
                                         failed ? run_error : std::nullopt, now);
    if (!finished) return fail(std::move(finished).error());
    if (*finished) result.final_state = failed ? "failed" : "completed";
    return result;
}

Result<std::optional<std::string>> finalize_run_if_terminal(const WorkflowStorage& store, const std::string& run_id) {
    auto nodes = store.list_nodes(run_id);
    if (!nodes) return fail(std::move(nodes).error());
    if (any_open(*nodes)) return std::optional<std::string>();
    const bool failed = any_failed(*nodes);
    auto finished = store.finish_run(run_id, failed ? WorkflowRunState::Failed : WorkflowRunState::Completed,
                                     failed ? std::optional<std::string>("fan-out child failed") : std::nullopt,
                                     now_ms());
    if (!finished) return fail(std::move(finished).error());
    if (!*finished) {
        // Not written: either the run has ended already, which keeps its state, or there is no such run,
        // whose (empty) node list is answered as before.
        auto run = store.get_run(run_id);
        if (!run) return fail(std::move(run).error());
        if (*run) return std::optional<std::string>();
    }
    return std::optional<std::string>(failed ? "failed" : "completed");
}

Status skip_workflow_node(const WorkflowContext& ctx, const std::string& run_id, const std::string& node_name) {
    auto node = ctx.store.get_node(run_id, node_name);
    if (!node) return fail(std::move(node).error());
    if (!*node) return {};
    if (const auto& job_id = (*node)->job_id) {
        if (auto cancelled = ctx.jobs.cancel_job(*job_id, ctx.ns); !cancelled)
            LOG_WARN(kLogNodes, "[kestro] cancel_job({}) failed while skipping node '{}' in run {}: {}", *job_id,
                     node_name, run_id, cancelled.error().message());
    }
    return ctx.store.set_node_status(run_id, node_name, WorkflowNodeStatus::Skipped);
}

Status cancel_workflow_run(const WorkflowContext& ctx, const std::string& run_id) {
    const std::int64_t now = now_ms();
    std::vector<std::string> stack{run_id};
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(id).second) continue;
        auto nodes = ctx.store.list_nodes(id);
        if (!nodes) return fail(std::move(nodes).error());
        cascade_skip_pending_nodes(ctx, id, *nodes);
        KESTRO_TRY(ctx.store.update_run_state(id, WorkflowRunState::Cancelled, std::nullopt));
        KESTRO_TRY(ctx.store.set_run_completed_at(id, now));
        auto children = ctx.store.list_child_runs(id);
        if (!children) {
            LOG_WARN(kLogLifecycle, "[kestro] get_child_workflow_runs({}) failed during cancel: {}", id,
                     children.error().message());
            continue;
        }
        for (const WorkflowRun& child : *children)
            if (!is_terminal(child.state) && !visited.contains(child.id)) stack.push_back(child.id);
    }
    return {};
}

namespace {

// An expansion that stopped at child `first_without_job`: that child and every later one will never get a
// job, so each is failed with `error`, and the parent takes its count as if the expansion had finished.
// The run then ends by its usual rules once the children that have jobs end. Returns `error`; a write
// that fails here is logged (the store is likely away: nothing better can be done now).
QueueError abandon_fan_out(const WorkflowContext& ctx, const std::string& run_id, const std::string& parent_node_name,
                           const std::vector<std::string>& child_names, std::size_t first_without_job,
                           QueueError error) {
    const std::string text = error.message();
    for (std::size_t i = first_without_job; i < child_names.size(); ++i)
        if (auto failed = ctx.store.set_node_failed(run_id, child_names[i], text); !failed)
            LOG_WARN(kLogOps, "[kestro] failing fan-out child '{}' of run {} failed: {}", child_names[i], run_id,
                     failed.error().message());
    if (auto counted = ctx.store.set_node_fan_out_count(run_id, parent_node_name,
                                                        static_cast<std::int32_t>(child_names.size()));
        !counted)
        LOG_WARN(kLogOps, "[kestro] setting the fan-out count of '{}' in run {} failed: {}", parent_node_name, run_id,
                 counted.error().message());
    return error;
}

}  // namespace

Result<std::vector<std::string>> expand_fan_out(const WorkflowContext& ctx, const std::string& run_id,
                                                const std::string& parent_node_name,
                                                const std::vector<std::string>& child_names,
                                                const std::vector<Bytes>& child_payloads, const NodeJobOptions& options) {
    KESTRO_TRY(load_run(ctx.store, run_id));
    const std::int64_t t = now_ms();
    if (child_names.empty()) {
        KESTRO_TRY(ctx.store.set_node_fan_out_count(run_id, parent_node_name, 0));
        KESTRO_TRY(ctx.store.set_node_completed(run_id, parent_node_name, t, std::nullopt));
        return std::vector<std::string>{};
    }
    // Everything that can refuse the fan-out is checked, and every child node written, before the
    // first child job exists: no child job may run without its node, and a refused fan-out leaves
    // no job behind.
    auto parent = ctx.store.get_node(run_id, parent_node_name);
    if (!parent) return fail(std::move(parent).error());
    if (!*parent) return fail(workflow_error::node_not_found(run_id, parent_node_name));
    auto existing = ctx.store.list_nodes(run_id);
    if (!existing) return fail(std::move(existing).error());
    std::unordered_set<std::string> taken;
    for (const WorkflowNode& n : *existing) taken.insert(n.node_name);
    std::vector<WorkflowNode> children;
    children.reserve(child_names.size());
    for (const std::string& name : child_names) {
        if (!taken.insert(name).second)
            return fail(message_error("fan-out child name '" + name + "' is already taken in workflow run " + run_id));
        WorkflowNode child;
        child.id = uuid_v7();
        child.run_id = run_id;
        child.node_name = name;
        children.push_back(std::move(child));
    }
    KESTRO_TRY(ctx.store.insert_fan_out_children(children));

    std::vector<std::string> job_ids;
    job_ids.reserve(child_names.size());
    for (std::size_t i = 0; i < child_names.size(); ++i) {
        auto job = ctx.jobs.enqueue(node_job(ctx, options, child_payloads[i], run_id, child_names[i], t));
        if (!job) return fail(abandon_fan_out(ctx, run_id, parent_node_name, child_names, i, std::move(job).error()));
        job_ids.push_back(job->id);
        // A job that exists reports to its node through its metadata, with or without the id written here.
        if (auto linked = ctx.store.set_node_job_id(run_id, child_names[i], job_ids.back()); !linked)
            return fail(abandon_fan_out(ctx, run_id, parent_node_name, child_names, i + 1, std::move(linked).error()));
    }
    KESTRO_TRY(ctx.store.set_node_fan_out_count(run_id, parent_node_name, static_cast<std::int32_t>(child_names.size())));
    return job_ids;
}

Result<std::optional<std::pair<bool, std::vector<std::string>>>> check_fan_out_completion(
    const WorkflowStorage& store, const std::string& run_id, const std::string& parent_node_name) {
    using Outcome = std::optional<std::pair<bool, std::vector<std::string>>>;
    auto children = store.list_fan_out_children(run_id, parent_node_name + "[");
    if (!children) return fail(std::move(children).error());
    if (children->empty() || any_open(*children)) return Outcome();
    const bool all_succeeded = !any_failed(*children);
    std::vector<std::string> job_ids;
    for (const WorkflowNode& child : *children)
        if (child.job_id) job_ids.push_back(*child.job_id);
    auto changed = store.finalize_fan_out_parent(
        run_id, parent_node_name, all_succeeded,
        all_succeeded ? std::nullopt : std::optional<std::string>("fan-out child failed"), now_ms());
    if (!changed) return fail(std::move(changed).error());
    if (!*changed) return Outcome();
    return Outcome(std::pair{all_succeeded, std::move(job_ids)});
}

Result<std::string> create_deferred_job(const WorkflowContext& ctx, const std::string& run_id,
                                        const std::string& node_name, const Bytes& payload,
                                        const NodeJobOptions& options) {
    KESTRO_TRY(load_run(ctx.store, run_id));
    // The node is checked before its job exists, so a wrong name leaves no orphan job.
    auto node = ctx.store.get_node(run_id, node_name);
    if (!node) return fail(std::move(node).error());
    if (!*node) return fail(workflow_error::node_not_found(run_id, node_name));
    auto job = ctx.jobs.enqueue(node_job(ctx, options, payload, run_id, node_name, now_ms()));
    if (!job) return fail(std::move(job).error());
    KESTRO_TRY(ctx.store.set_node_job_id(run_id, node_name, job->id));
    return job->id;
}

}  // namespace kestro::workflows
