/*
 * Submits a workflow: reads the graph into steps sorted so that predecessors come first, finds or
 * stores the definition, creates a run, then gives each step a node and enqueues jobs for the
 * steps that are neither cache hits nor deferred. The sorted order matters to the end, because a
 * job's dependencies are the ids of jobs enqueued earlier in the same pass. Step input is checked
 * before the first write. Writes made before a later error are not undone here; the run is marked
 * Failed instead if its nodes or jobs cannot be created.
 */
#include "workflows/submission.hpp"

#include "core/storage/sql/builder/row_reader.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"
#include "orvane/graph/serialization.hpp"

namespace kestro::workflows {

namespace {

using SubmitStatus = std::expected<void, WorkflowSubmitError>;

std::unexpected<WorkflowSubmitError> store_error(QueueError error) {
    return std::unexpected(WorkflowSubmitError::store(std::move(error)));
}

// Translates predecessor names into job ids, which needs each predecessor's job to be enqueued
// already. Deferred and cache-hit predecessors have no job and are left out, so the new job does
// not wait for them. With A a cache hit and B enqueued as j1, a step after both gets [j1].
std::expected<std::vector<std::string>, WorkflowSubmitError> predecessor_job_ids(
    const WorkflowStep& step, const WorkflowSubmission& s, const std::unordered_map<std::string, std::string>& job_ids) {
    std::vector<std::string> out;
    for (const std::string& predecessor : step.predecessors) {
        if (s.deferred_node_names.contains(predecessor) || s.cache_hit_nodes.contains(predecessor)) continue;
        auto found = job_ids.find(predecessor);
        if (found == job_ids.end())
            return std::unexpected(WorkflowSubmitError::invalid("predecessor '" + predecessor + "' of step '" + step.name +
                                                                "' has no job id"));
        out.push_back(found->second);
    }
    return out;
}

// Sets only the identity; status, job id and result fields keep their defaults until the caller
// fills them.
WorkflowNode new_node(const std::string& run_id, const std::string& name) {
    WorkflowNode node;
    node.id = uuid_v7();
    node.run_id = run_id;
    node.node_name = name;
    return node;
}

// Expects steps in topological order and a run that is already stored under run_id. A deferred
// step gets a node without a job id. The first error stops the loop.
SubmitStatus create_workflow_run_nodes(Storage& jobs, const WorkflowStorage& store, const WorkflowSubmission& s,
                                       const std::string& run_id, const std::vector<WorkflowStep>& steps,
                                       std::int64_t t) {
    std::unordered_map<std::string, std::string> job_ids;
    for (const WorkflowStep& step : steps) {
        WorkflowNode node = new_node(run_id, step.name);
        // Tested before the deferred set, so a step found in both counts as a cache hit: its node
        // is complete at once, with the known result hash and no job.
        if (auto hit = s.cache_hit_nodes.find(step.name); hit != s.cache_hit_nodes.end()) {
            node.status = WorkflowNodeStatus::CacheHit;
            node.result_hash = hit->second;
            node.completed_at = t;
        } else if (!s.deferred_node_names.contains(step.name)) {
            // The submission was checked for these entries before any write; the tests here keep
            // the iterators valid for the dereferences below.
            auto metadata = s.step_metadata.find(step.name);
            if (metadata == s.step_metadata.end())
                return std::unexpected(WorkflowSubmitError::invalid("step '" + step.name + "' missing from step_metadata"));
            auto payload = s.node_payloads.find(step.name);
            if (payload == s.node_payloads.end())
                return std::unexpected(WorkflowSubmitError::invalid("step '" + step.name + "' missing from node_payloads"));
            auto depends_on = predecessor_job_ids(step, s, job_ids);
            if (!depends_on) return std::unexpected(std::move(depends_on).error());
            const StepMetadata& m = metadata->second;
            NewJob job;
            job.task_name = m.task_name;
            job.payload = payload->second;
            // The step's own option wins over the submission's default. value_or looks at
            // presence, not value, so an explicit priority of 0 is kept.
            job.queue = m.queue.value_or(s.queue_default);
            job.priority = m.priority.value_or(s.default_priority);
            job.max_retries = m.max_retries.value_or(s.default_max_retries);
            job.timeout_ms = m.timeout_ms.value_or(s.default_timeout_ms);
            job.scheduled_at = t;
            job.depends_on = std::move(*depends_on);
            job.metadata = workflow_job_metadata(run_id, step.name);
            job.namespace_ = s.namespace_;
            job.result_ttl_ms = s.result_ttl_ms;
            // The job is enqueued before its node is inserted because the node stores the job's
            // id.
            auto enqueued = jobs.enqueue(std::move(job));
            if (!enqueued) return store_error(std::move(enqueued).error());
            // Later steps look up this id when they list this step as a predecessor.
            job_ids.insert_or_assign(step.name, enqueued->id);
            node.job_id = enqueued->id;
        }
        if (auto inserted = store.insert_node(node); !inserted) return store_error(std::move(inserted).error());
    }
    return {};
}

}  // namespace

// Ties a job to its node and run. Node a in run r1 gives
// {"workflow_node_name":"a","workflow_run_id":"r1"}; both values are written as escaped JSON
// strings.
std::string workflow_job_metadata(const std::string& run_id, const std::string& node_name) {
    std::string out = "{\"workflow_node_name\":";
    orvane::append_json_string(out, node_name);
    out += ",\"workflow_run_id\":";
    orvane::append_json_string(out, run_id);
    out += '}';
    return out;
}

Result<StepMetadataMap> parse_step_metadata_arg(std::string_view text) {
    auto map = read_step_metadata_map(text);
    if (!map) return fail(workflow_error::invalid_step_metadata("invalid JSON: " + map.error()));
    return std::move(*map);
}

// Returns the steps with predecessors first, each carrying the names of its direct predecessors.
// Every failure, from bad encoding to a failed sort, becomes a Serialization error with its own
// prefix.
Result<std::vector<WorkflowStep>> parse_workflow_dag(const Bytes& dag_bytes) {
    const std::string_view text(reinterpret_cast<const char*>(dag_bytes.data()), dag_bytes.size());
    if (!sql::valid_utf8(text))
        return fail(QueueError::Serialization{"workflow DAG is not valid UTF-8: invalid utf-8 sequence"});
    auto graph = orvane::read_graph(text);
    if (!graph) return fail(QueueError::Serialization{"failed to deserialize workflow DAG: " + graph.error()});
    std::unordered_map<std::string, std::vector<std::string>> predecessors;
    // Gives every node an entry, so one without incoming edges has an empty list. Edges A to C and
    // B to C then give C the list [A, B], in edge order.
    for (const auto& node : graph->nodes) predecessors.try_emplace(node.name);
    for (const auto& edge : graph->edges) predecessors[edge.to].push_back(edge.from);
    // The graph is moved from here, so its nodes and edges must have been read by now.
    auto dag = orvane::Dag::from_serializable(std::move(*graph));
    if (!dag) return fail(QueueError::Serialization{"failed to build DAG: " + dag.error().message()});
    auto order = dag->topological_order();
    if (!order) return fail(QueueError::Serialization{"topological sort failed: " + order.error().message()});
    std::vector<WorkflowStep> steps;
    steps.reserve(order->size());
    for (std::string& name : *order) {
        // The lookup uses name, so it has to come before name is moved into the step.
        auto found = predecessors.find(name);
        std::vector<std::string> preds = found == predecessors.end() ? std::vector<std::string>{} : std::move(found->second);
        steps.push_back(WorkflowStep{std::move(name), std::move(preds)});
    }
    return steps;
}

// On success returns the run id and the definition id, in that order.
std::expected<std::pair<std::string, std::string>, WorkflowSubmitError> submit_workflow_in_store(
    Storage& jobs, const WorkflowStorage& store, const WorkflowSubmission& s) {
    auto steps = parse_workflow_dag(s.dag_bytes);
    if (!steps) return store_error(std::move(steps).error());
    // Checking every step that will get a job before touching the store means incomplete input
    // leaves no definition or run behind.
    for (const WorkflowStep& step : *steps) {
        if (s.cache_hit_nodes.contains(step.name) || s.deferred_node_names.contains(step.name)) continue;
        if (!s.step_metadata.contains(step.name))
            return std::unexpected(WorkflowSubmitError::invalid("step '" + step.name + "' missing from step_metadata"));
        if (!s.node_payloads.contains(step.name))
            return std::unexpected(WorkflowSubmitError::invalid("step '" + step.name + "' missing from node_payloads"));
    }

    // A definition is identified by name and version. If none exists it is inserted; if one exists
    // it is reused only when graph and metadata both match. The graph is compared as stored data,
    // not as parsed steps, so the same graph written out differently is refused.
    auto existing = store.find_definition(s.name, s.version);
    if (!existing) return store_error(std::move(existing).error());
    std::string definition_id;
    if (!*existing) {
        WorkflowDefinition definition{uuid_v7(), s.name, s.version, s.dag_bytes, s.step_metadata, now_ms()};
        if (auto inserted = store.insert_definition(definition); !inserted) return store_error(std::move(inserted).error());
        definition_id = definition.id;
    } else if ((*existing)->dag_data == s.dag_bytes && (*existing)->step_metadata == s.step_metadata) {
        definition_id = (*existing)->id;
    } else {
        return std::unexpected(WorkflowSubmitError::invalid(
            "workflow '" + s.name + "' version " + std::to_string(s.version) +
            " already exists with a different graph; submit under a new version instead of reusing this one"));
    }

    // One timestamp serves the run's creation and start, the jobs' scheduled time and the
    // completion of cache-hit nodes, so they all agree.
    const std::int64_t t = now_ms();
    WorkflowRun run;
    run.id = uuid_v7();
    run.definition_id = definition_id;
    run.params = s.params_json;
    run.started_at = t;
    run.parent_run_id = s.parent_run_id;
    run.parent_node_name = s.parent_node_name;
    run.created_at = t;
    if (auto created = store.create_run(run); !created) return store_error(std::move(created).error());

    if (auto nodes = create_workflow_run_nodes(jobs, store, s, run.id, *steps, t); !nodes) {
        // The run records why it failed; these writes are best effort, the caller gets the first error.
        (void)store.update_run_state(run.id, WorkflowRunState::Failed, nodes.error().message());
        (void)store.set_run_completed_at(run.id, now_ms());
        return std::unexpected(std::move(nodes).error());
    }
    // The run becomes Running only once all its nodes and jobs have been created.
    if (auto running = store.update_run_state(run.id, WorkflowRunState::Running, std::nullopt); !running)
        return store_error(std::move(running).error());
    return std::pair{run.id, definition_id};
}

}  // namespace kestro::workflows
