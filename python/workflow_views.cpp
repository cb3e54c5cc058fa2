// The four workflow view classes: getters, reprs and node_statuses.
#include "python/workflow_views.hpp"

#include <fmt/format.h>

#include "python/registry.hpp"

namespace kestro::py {

// Casting an rvalue makes pybind11 move it into a new Python-owned instance, so the caller's value
// is left moved-from. The class must already have been added to the module, since pybind11 throws
// when it casts a type it does not know, and the interpreter lock must be held.
pyb::object PyWorkflowHandle::new_py_object(PyWorkflowHandle&& value) { return pyb::cast(std::move(value)); }
pyb::object PyWorkflowRun::new_py_object(PyWorkflowRun&& value) { return pyb::cast(std::move(value)); }
pyb::object PyWorkflowRunNode::new_py_object(PyWorkflowRunNode&& value) { return pyb::cast(std::move(value)); }
pyb::object PyWorkflowRunStatus::new_py_object(PyWorkflowRunStatus&& value) { return pyb::cast(std::move(value)); }

namespace {

// A read-only attribute per member, in the order given.
template <class T, auto... Members>
struct Getters {
    // Expands Members and Names in step, so the first name exposes the first member, and so on.
    // Unequal counts do not compile, but two swapped names do and would silently expose the wrong
    // member. Each lambda captures nothing and returns by value, so Python gets a copy of the
    // member.
    template <class... Names>
    static void add(PyClass<T>& cls, Names... names) {
        (def_readonly(cls, names, "", [](const T& self) { return self.*Members; }), ...);
    }
};

pyb::object add_handle(pyb::module_& module) {
    auto cls = make_class<PyWorkflowHandle>(module, "PyWorkflowHandle",
                                            "Opaque handle returned from `PyQueue::submit_workflow`.",
                                            ModuleName::Builtins);
    Getters<PyWorkflowHandle, &PyWorkflowHandle::run_id, &PyWorkflowHandle::name,
            &PyWorkflowHandle::definition_id>::add(cls, "run_id", "name", "definition_id");
    // The text goes in as it is: a name holding a quote is printed unescaped, so the repr is for
    // reading and not for parsing back.
    def_repr(cls, [](const PyWorkflowHandle& h) {
        return fmt::format("PyWorkflowHandle(run_id='{}', name='{}')", h.run_id, h.name);
    });
    return cls;
}

pyb::object add_run_status(pyb::module_& module) {
    auto cls = make_class<PyWorkflowRunStatus>(module, "PyWorkflowRunStatus",
                                               "Snapshot of a workflow run's state and per-node status.",
                                               ModuleName::Builtins);
    // The nodes member is left out of the plain attributes on purpose of shape: Python reaches it
    // through node_statuses, which turns it into dicts.
    Getters<PyWorkflowRunStatus, &PyWorkflowRunStatus::run_id, &PyWorkflowRunStatus::state,
            &PyWorkflowRunStatus::started_at, &PyWorkflowRunStatus::completed_at,
            &PyWorkflowRunStatus::error>::add(cls, "run_id", "state", "started_at", "completed_at", "error");
    def_noargs(cls, "node_statuses",
               "node_statuses($self)\n--\n\nReturn per-node status as a dict keyed by node name.\n\n"
               "Each value is a dict with the keys status, job_id and error.",
               [](PyWorkflowRunStatus& s) {
                   // Built afresh on each call, so a caller may change the returned dict without
                   // touching the snapshot.
                   pyb::dict out;
                   // Python dicts keep insertion order, so the keys come out in the order of
                   // s.nodes.
                   for (const WorkflowNodeStatus& n : s.nodes) {
                       pyb::dict entry;
                       entry["status"] = n.status;
                       // An empty optional becomes None. The key is there either way, so Python
                       // code can index job_id and error without testing for them first.
                       entry["job_id"] = pyb::cast(n.job_id);
                       entry["error"] = pyb::cast(n.error);
                       // Keyed by name: were two entries to share a node name, the later one would
                       // replace the earlier, and the dict would be shorter than the node count in
                       // the repr.
                       out[pyb::str(n.node_name)] = entry;
                   }
                   return out;
               });
    // Gives the number of nodes instead of their entries, which keeps the repr short for a large
    // workflow.
    def_repr(cls, [](const PyWorkflowRunStatus& s) {
        return fmt::format("PyWorkflowRunStatus(run_id='{}', state='{}', nodes={})", s.run_id, s.state,
                           s.nodes.size());
    });
    return cls;
}

pyb::object add_run(pyb::module_& module) {
    auto cls = make_class<PyWorkflowRun>(
        module, "PyWorkflowRun",
        "One row of the dashboard ``/api/workflows/runs`` listing.\n\nMirrors the core ``WorkflowRun`` struct but "
        "uses ``String`` for the\nstate (so the wire shape stays stable when the enum gets new variants)\nand exposes "
        "only the fields the dashboard actually renders.",
        ModuleName::Builtins);
    // Ten members against ten names, matched by position. Several neighbours share a type, such as
    // started_at and completed_at, so the compiler would not notice a swap; add a new member at
    // the same place in both lists.
    Getters<PyWorkflowRun, &PyWorkflowRun::id, &PyWorkflowRun::definition_id, &PyWorkflowRun::state,
            &PyWorkflowRun::params, &PyWorkflowRun::started_at, &PyWorkflowRun::completed_at, &PyWorkflowRun::error,
            &PyWorkflowRun::parent_run_id, &PyWorkflowRun::parent_node_name,
            &PyWorkflowRun::created_at>::add(cls, "id", "definition_id", "state", "params", "started_at",
                                             "completed_at", "error", "parent_run_id", "parent_node_name",
                                             "created_at");
    def_repr(cls, [](const PyWorkflowRun& r) { return fmt::format("PyWorkflowRun(id='{}', state='{}')", r.id, r.state); });
    return cls;
}

pyb::object add_run_node(pyb::module_& module) {
    auto cls = make_class<PyWorkflowRunNode>(
        module, "PyWorkflowRunNode",
        "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\nIncludes compensation "
        "columns (added in 0.13.0) so the dashboard can show\n\"this node was compensated at ts, comp job xxx\" "
        "without an extra query.",
        ModuleName::Builtins);
    using N = PyWorkflowRunNode;
    // The same positional pairing over twelve members. The compensation fields repeat the shapes
    // of job_id, started_at, completed_at and error, so check both lists together when changing
    // either.
    Getters<N, &N::node_name, &N::status, &N::job_id, &N::result_hash, &N::fan_out_count, &N::started_at,
            &N::completed_at, &N::error, &N::compensation_job_id, &N::compensation_started_at,
            &N::compensation_completed_at, &N::compensation_error>::add(cls, "node_name", "status", "job_id",
                                                                         "result_hash", "fan_out_count",
                                                                         "started_at", "completed_at", "error",
                                                                         "compensation_job_id",
                                                                         "compensation_started_at",
                                                                         "compensation_completed_at",
                                                                         "compensation_error");
    def_repr(cls, [](const N& n) {
        return fmt::format("PyWorkflowRunNode(node_name='{}', status='{}')", n.node_name, n.status);
    });
    return cls;
}

// Namespace-scope objects, so their constructors run during static initialization, in the order
// written here. Each passes on its add function together with the Python class name, which has to
// agree with the name that function gives to make_class.
MemberRegistration reg_handle(Member::PyWorkflowHandle, "PyWorkflowHandle", add_handle);
MemberRegistration reg_status(Member::PyWorkflowRunStatus, "PyWorkflowRunStatus", add_run_status);
MemberRegistration reg_run(Member::PyWorkflowRun, "PyWorkflowRun", add_run);
MemberRegistration reg_node(Member::PyWorkflowRunNode, "PyWorkflowRunNode", add_run_node);

}  // namespace
}  // namespace kestro::py
