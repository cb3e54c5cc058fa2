// PyWorkflowBuilder: steps kept in an orvane Dag with one StepMetadata record each, handed out as
// the graph JSON and the step-metadata JSON that PyQueue.submit_workflow takes.
#include "orvane/graph/mod.hpp"
#include "python/class_setup.hpp"
#include "python/registry.hpp"
#include "workflows/step_metadata.hpp"

namespace kestro::py {
namespace {

// Collects workflow steps and turns them into the two documents a submission needs. Each accepted
// step is recorded three times under the same name: as a Dag node with its incoming edges, as a
// metadata record, and as an entry in the insertion-ordered name list. add_step is the one method
// that writes these, and it checks name and predecessors before the first change so that the three
// stay in step. Predecessors must therefore be added before the steps that follow them.
struct PyWorkflowBuilder {
    orvane::Dag dag;
    std::vector<std::string> step_names;
    workflows::StepMetadataMap step_metadata;

    BorrowFlag borrow;
};

const ParameterList kNew{"PyWorkflowBuilder", "__new__", {}, 0};
// The closing 2 is the number of required parameters: name and task_name. The order of the names
// fixes the indices that add_step reads, so the two must change together.
const ParameterList kAddStep{"PyWorkflowBuilder",
                             "add_step",
                             {"name", "task_name", "after", "queue", "max_retries", "timeout_ms", "priority",
                              "args_template", "kwargs_template", "fan_out", "fan_in", "condition"},
                             2};

constexpr const char* kClassDoc =
    "PyWorkflowBuilder()\n--\n\nBuilder for a workflow DAG.\n\nConstruct in Python, add steps, then call `serialize()` to "
    "produce\n`(dag_json_bytes, step_metadata_json)` for submission.";
constexpr const char* kAddStepDoc =
    "add_step($self, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, priority=None, "
    "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)\n--\n\n"
    "Add a step to the workflow.";

// The edge check of every predecessor, made before the node exists, so a refused step leaves the
// Dag as it was. The new node has no outgoing edges yet, so only naming itself can close a cycle.
std::optional<orvane::GraphError> refused_predecessor(const orvane::Dag& dag, const std::string& name,
                                                      const std::vector<std::string>& after) {
    // Predecessors are tested in list order and the first bad one is reported. With "a" already
    // present, adding "b" after ["a"] passes, while after ["a", "b"] yields "Edge b -> b would
    // create a cycle: b".
    for (const std::string& predecessor : after) {
        if (predecessor == name)
            return orvane::GraphError::cycle_detected("Edge " + name + " -> " + name + " would create a cycle: " + name);
        if (auto found = dag.node_index(predecessor); !found) return found.error();
    }
    return std::nullopt;
}

void add_step(PyWorkflowBuilder& self, const Frame& f) {
    auto name = f.get<std::string>(0);
    workflows::StepMetadata record;
    record.task_name = f.get<std::string>(1);
    // Leaving out `after` gives an empty list, so both the check and the edge loop do nothing and
    // the step has no incoming edges.
    auto after = f.opt<std::vector<std::string>>(2).value_or(std::vector<std::string>{});
    // An omitted setting stays an empty optional in the record; no default value is filled in
    // here.
    record.queue = f.opt<std::string>(3);
    record.max_retries = f.opt<std::int32_t>(4);
    record.timeout_ms = f.opt<std::int64_t>(5);
    record.priority = f.opt<std::int32_t>(6);
    record.args_template = f.opt<std::string>(7);
    record.kwargs_template = f.opt<std::string>(8);
    record.fan_out = f.opt<std::string>(9);
    record.fan_in = f.opt<std::string>(10);
    record.condition = f.opt<std::string>(11);

    // A successful lookup is the error case here, since the name is already taken. This runs
    // before the predecessor check, so adding an existing "a" after ["a"] reports a duplicate
    // node, not a cycle.
    if (auto found = self.dag.node_index(name); found)
        raise_value_error("add_node failed: " + orvane::GraphError::duplicate_node(name).message());
    if (auto refused = refused_predecessor(self.dag, name, after)) raise_value_error("add_edge failed: " + refused->message());
    if (auto added = self.dag.add_node(name); !added) raise_value_error("add_node failed: " + added.error().message());
    // Edges run from predecessor to the new step, and need the node added just above.
    for (const std::string& predecessor : after)
        if (auto edge = self.dag.add_edge(predecessor, name); !edge)
            raise_value_error("add_edge failed: " + edge.error().message());
    // The name is copied in as the key here and moved from on the next line, so these two
    // statements cannot be swapped.
    self.step_metadata.insert_or_assign(name, std::move(record));
    self.step_names.push_back(std::move(name));
}

pyb::object serialize(PyWorkflowBuilder& self) {
    auto dag_json = self.dag.to_json();
    if (!dag_json) raise(PyExc_RuntimeError, "DAG to_json failed: " + dag_json.error().message());
    std::string metadata = workflows::serialize_step_metadata_map(self.step_metadata);
    // The graph goes out as bytes and the metadata as a Python str, in that order, which callers
    // unpack by position.
    return pyb::make_tuple(pyb::bytes(*dag_json), pyb::str(metadata));
}

pyb::object add_workflow_builder_class(pyb::module_& module) {
    auto cls = make_class<PyWorkflowBuilder>(module, "PyWorkflowBuilder", kClassDoc, ModuleName::Builtins);
    def_constructor(cls, kNew, [](const Frame&) { return PyWorkflowBuilder{}; });
    // Exclusive because add_step changes all three containers, which must not be read half
    // updated.
    def_method(cls, kAddStep, kAddStepDoc, add_step, Borrow::Exclusive);
    def_noargs(cls, "step_count", "step_count($self)\n--\n\nReturn the number of steps added.",
               [](PyWorkflowBuilder& self) { return self.step_names.size(); });
    // The lambda returns the vector by value, so Python gets its own list and editing it leaves
    // the builder unchanged.
    def_noargs(cls, "step_names", "step_names($self)\n--\n\nReturn the names of steps in insertion order.",
               [](PyWorkflowBuilder& self) { return self.step_names; });
    def_noargs(cls, "serialize", "serialize($self)\n--\n\nSerialize the DAG and its step metadata for storage.",
               serialize);
    return cls;
}

MemberRegistration workflow_builder_registration(Member::PyWorkflowBuilder, "PyWorkflowBuilder",
                                                 add_workflow_builder_class);

}  // namespace
}  // namespace kestro::py
