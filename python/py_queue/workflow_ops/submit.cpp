// PyQueue.submit_workflow. The only workflow method that keeps the interpreter lock held through
// its store work.
#include "python/py_queue/workflow_ops/mod.hpp"
#include "core/util/clock.hpp"
#include "workflows/submission.hpp"

namespace kestro::py {
namespace {

// Turns a Python submit_workflow call into a WorkflowSubmission and hands it to the workflow core
// in one store call. Arguments are converted first, then the step metadata is parsed and the
// queue's own defaults are copied in, so bad input raises before anything is stored. On success
// the run's details are wrapped in a PyWorkflowHandle; on failure the error kind picks the Python
// exception.
const ParameterList kSubmit{"PyQueue",
                            "submit_workflow",
                            {"name", "version", "dag_bytes", "step_metadata_json", "node_payloads", "queue_default",
                             "params_json", "deferred_node_names", "parent_run_id", "parent_node_name",
                             "cache_hit_nodes"},
                            5};

constexpr const char* kSubmitDoc =
    "submit_workflow($self, name, version, dag_bytes, step_metadata_json, node_payloads, queue_default=\"default\", "
    "params_json=None, deferred_node_names=None, parent_run_id=None, parent_node_name=None, cache_hit_nodes=None)\n"
    "--\n\nSubmit a workflow for execution.\n\n"
    "Creates (or reuses) a `WorkflowDefinition` with the given name and version, inserts a `WorkflowRun`, and\n"
    "pre-enqueues all step jobs in topological order with `depends_on` chains so kestro's existing scheduler\n"
    "runs them in the correct order. Nodes listed in `deferred_node_names` get a `WorkflowNode` only (no job):\n"
    "their jobs are created at runtime by the Python tracker (fan-out and fan-in orchestration).\n\n"
    "Returns a `PyWorkflowHandle` carrying the run id.";

pyb::object submit(PyQueue& q, const Frame& f) {
    workflows::WorkflowSubmission s;
    s.name = f.get<std::string>(0);
    s.version = f.get<std::int32_t>(1);
    s.dag_bytes = f.get<Bytes>(2);
    const auto metadata_json = f.get<std::string>(3);
    // The parameter name passed to convert_named ties a bad key or value to its argument. Should
    // two keys convert to the same string, the later entry wins.
    for (auto [key, value] : f.get<Dict>(4).value)
        s.node_payloads.insert_or_assign(convert_named<std::string>(key, "node_payloads"),
                                         convert_named<Bytes>(value, "node_payloads"));
    s.queue_default = f.get<std::string>(5, "default");
    s.params_json = f.opt<std::string>(6);
    // Omitted and None both give an empty vector. value_or returns a vector of its own, which
    // lives for the whole loop, so its strings can be moved into the set.
    for (auto& name : f.opt<std::vector<std::string>>(7).value_or(std::vector<std::string>{}))
        s.deferred_node_names.insert(std::move(name));
    s.parent_run_id = f.opt<std::string>(8);
    s.parent_node_name = f.opt<std::string>(9);
    if (auto hits = f.opt<Dict>(10))
        for (auto [key, value] : hits->value)
            s.cache_hit_nodes.insert_or_assign(convert_named<std::string>(key, "cache_hit_nodes"),
                                               convert_named<std::string>(value, "cache_hit_nodes"));

    auto store = workflow_storage(q);
    auto metadata = workflows::parse_step_metadata_arg(metadata_json);
    if (!metadata) raise_value_error(metadata.error().message());
    s.step_metadata = std::move(*metadata);
    s.namespace_ = q.namespace_;
    s.result_ttl_ms = q.result_ttl_ms;
    // The factor turns the queue's timeout into milliseconds, so 300 becomes 300000. Saturation
    // keeps a huge timeout at the type's limit instead of wrapping to a wrong value.
    s.default_timeout_ms = saturating_mul(q.default_timeout, 1000);
    s.default_priority = q.default_priority;
    s.default_max_retries = q.default_retry;

    auto submitted = workflows::submit_workflow_in_store(q.storage, store, s);
    if (!submitted) {
        // Only Invalid carries its message in text. Other kinds are expected to hold a queue
        // error, which is dereferenced below, so a new kind must fill that pointer or get its own
        // branch.
        if (submitted.error().kind == workflows::WorkflowSubmitError::Kind::Invalid)
            raise_value_error(submitted.error().text);
        raise_queue_error(*submitted.error().error);
    }
    // The name is moved out only here because the store call above still reads it from the
    // submission.
    return PyWorkflowHandle::new_py_object(
        PyWorkflowHandle{std::move(submitted->first), std::move(s.name), std::move(submitted->second), {}});
}

// submit has internal linkage, so this registration object is what attaches it to the Python
// class.
MethodBlock<PyQueue> submit_methods([](PyClass<PyQueue>& cls) { def_method(cls, kSubmit, kSubmitDoc, submit); });

}  // namespace
}  // namespace kestro::py
