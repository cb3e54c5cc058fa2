// Reading workflow runs: the two listings, a status snapshot, the detail view, child runs, the
// definition's graph and a base run's node data.
#include <algorithm>

#include "core/model/cursor.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"

namespace kestro::py {
namespace {

using workflows::WorkflowRunState;

// Answers read-only questions about workflow runs and turns the records into Python objects.
// Arguments are checked with the interpreter lock held, the store is read with it released, and
// the results are converted once the lock is back. The two listings share the limit and state
// handling and differ in paging, by offset or by cursor. Lookups that need an existing run go
// through found_run, which raises ValueError, while the child and base-run queries return what the
// store lists without that check.
const ParameterList kList{"PyQueue", "list_workflow_runs", {"definition_name", "state", "limit", "offset"}, 0};
// Takes the same first three parameters as the offset listing; only the last one differs, a cursor
// in place of an offset.
const ParameterList kListAfter{"PyQueue", "list_workflow_runs_after", {"definition_name", "state", "limit", "after"}, 0};
const ParameterList kStatus{"PyQueue", "get_workflow_run_status", {"run_id"}, 1};
const ParameterList kDetail{"PyQueue", "get_workflow_run_detail", {"run_id"}, 1};
const ParameterList kChildren{"PyQueue", "get_child_workflow_runs", {"parent_run_id"}, 1};
const ParameterList kDag{"PyQueue", "get_workflow_definition_dag", {"run_id"}, 1};
const ParameterList kBase{"PyQueue", "get_base_run_node_data", {"base_run_id"}, 1};

// 0 and -5 become 1, 1000 becomes 500, and 50 stays 50. The lower bound of 1 also keeps the
// full-page test of the cursor listing meaningful.
std::int64_t clamp_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, 500); }

// None means no filter. Text that names no state raises instead of being ignored, as ignoring it
// would return runs of every state.
std::optional<WorkflowRunState> state_filter(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto state = workflows::parse_run_state(*text);
    if (!state) raise_value_error("invalid workflow state: " + *text);
    return state;
}

// The run, or ValueError `missing` filled with the id when it is absent in the queue's namespace.
workflows::WorkflowRun found_run(std::optional<workflows::WorkflowRun>&& run, const std::string& missing) {
    // Raising leaves the function, so the dereference below is reached only with a run present.
    if (!run) raise_value_error(missing);
    return std::move(*run);
}

MethodBlock<PyQueue> queries_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kList,
               "list_workflow_runs($self, definition_name=None, state=None, limit=50, offset=0)\n--\n\n"
               "List workflow runs, optionally filtered by definition name and / or state.\n\n"
               "`limit` is clamped to [1, 500] and `offset` floored at 0.",
               [](PyQueue& q, const Frame& f) {
                   auto name = f.opt<std::string>(0);
                   auto state_text = f.opt<std::string>(1);
                   // The default applies only when the argument is left out; an explicit 0 is read
                   // as 0 and then clamped to 1.
                   auto limit = f.get<std::int64_t>(2, 50);
                   auto offset = f.get<std::int64_t>(3, 0);
                   auto store = workflow_storage(q);
                   limit = clamp_limit(limit);
                   // A negative offset is treated as the start of the list and not as an error.
                   offset = std::max<std::int64_t>(offset, 0);
                   // Parsed before store_work, because a bad state raises a Python exception and
                   // that needs the interpreter lock.
                   auto state = state_filter(state_text);
                   return run_list(store_work([&] { return store.list_runs(name, state, limit, offset); }));
               });
    def_method(cls, kListAfter,
               "list_workflow_runs_after($self, definition_name=None, state=None, limit=50, after=None)\n--\n\n"
               "Keyset-paginated form of `list_workflow_runs`.\n\nReturns (runs, next_cursor); pass next_cursor back "
               "as `after` for the next page. `limit` is clamped to [1, 500].",
               [](PyQueue& q, const Frame& f) {
                   auto name = f.opt<std::string>(0);
                   auto state_text = f.opt<std::string>(1);
                   auto limit = f.get<std::int64_t>(2, 50);
                   auto after = f.opt<std::string>(3);
                   auto store = workflow_storage(q);
                   limit = clamp_limit(limit);
                   auto state = state_filter(state_text);
                   std::optional<workflows::RunCursor> cursor;
                   if (after) {
                       // The cursor is the "created_at:id" text returned with the previous page. A
                       // malformed one raises ValueError before the store is queried.
                       auto parsed = parse_cursor(*after);
                       if (!parsed) raise_value_error(parsed.error().message());
                       // Both parts are needed: the id separates runs that were created at the
                       // same time.
                       cursor = workflows::RunCursor{parsed->sort_value, parsed->id};
                   }
                   auto runs = store_work([&] { return store.list_runs_after(name, state, limit, cursor); });
                   // None tells the caller that there is no further page.
                   pyb::object next = pyb::none();
                   // Only a full page gets a cursor, built from its last run: with limit 50, 50
                   // runs ending in id "r9" created at 1700 give "1700:r9", while 20 runs give
                   // None. If exactly 50 runs exist, the cursor is still returned and the next
                   // page comes back empty with None.
                   if (!runs.empty() && static_cast<std::int64_t>(runs.size()) >= limit)
                       next = pyb::str(std::to_string(runs.back().created_at) + ":" + runs.back().id);
                   // The cursor has to be built before this line, since run_list moves the ids out
                   // of the runs.
                   return pyb::make_tuple(run_list(std::move(runs)), next);
               });
    def_method(cls, kStatus,
               "get_workflow_run_status($self, run_id)\n--\n\nFetch a snapshot of a workflow run's state and "
               "per-node status.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   // Looking the run up first separates an unknown id, which raises, from a run
                   // that merely has no nodes.
                   auto run = found_run(store_work([&] { return store.get_run(run_id); }),
                                        "workflow run '" + run_id + "' not found");
                   // This is a second read after the run itself, so a node may already show a
                   // change made between the two.
                   auto nodes = store_work([&] { return store.list_nodes(run_id); });
                   PyWorkflowRunStatus status;
                   status.run_id = run.id;
                   status.state = std::string(workflows::state_text(run.state));
                   status.started_at = run.started_at;
                   status.completed_at = run.completed_at;
                   status.error = std::move(run.error);
                   // The node strings are moved into the snapshot, so `nodes` must not be read
                   // after the loop.
                   for (auto& n : nodes)
                       status.nodes.push_back(WorkflowNodeStatus{std::move(n.node_name),
                                                                 std::string(workflows::status_text(n.status)),
                                                                 std::move(n.job_id), std::move(n.error)});
                   return PyWorkflowRunStatus::new_py_object(std::move(status));
               });
    def_method(cls, kDetail,
               "get_workflow_run_detail($self, run_id)\n--\n\nFetch a workflow run with full per-node detail "
               "including compensation fields.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   auto run = found_run(store_work([&] { return store.get_run(run_id); }),
                                        "workflow run '" + run_id + "' not found");
                   auto nodes = store_work([&] { return store.list_nodes(run_id); });
                   pyb::list node_list;
                   // Uses the full node view, which adds the result hash, fan-out count, times and
                   // compensation fields that the status snapshot leaves out.
                   for (auto& n : nodes) node_list.append(PyWorkflowRunNode::new_py_object(node_view(std::move(n))));
                   // The run is moved only here, as the last use of it. Python receives a pair of
                   // the run and its node list.
                   return pyb::make_tuple(PyWorkflowRun::new_py_object(run_view(std::move(run))), node_list);
               });
    def_method(cls, kChildren,
               "get_child_workflow_runs($self, parent_run_id)\n--\n\nList sub-workflow runs spawned by a parent run.",
               [](PyQueue& q, const Frame& f) {
                   auto parent = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   // The parent is not looked up, so an unknown id raises no "not found" error
                   // here.
                   return run_list(store_work([&] { return store.list_child_runs(parent); }));
               });
    def_method(cls, kDag,
               "get_workflow_definition_dag($self, run_id)\n--\n\nReturn the DAG JSON bytes for a workflow run's "
               "definition.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   auto run = found_run(store_work([&] { return store.get_run(run_id); }), "run '" + run_id + "' not found");
                   // The graph belongs to the definition, so the run is read first to learn its
                   // definition_id.
                   auto definition = store_work([&] { return store.get_definition(run.definition_id); });
                   // RuntimeError instead of the ValueError for an unknown run: the missing id
                   // came from the stored run, not from the caller's argument.
                   if (!definition) raise(PyExc_RuntimeError, "definition '" + run.definition_id + "' not found");
                   // The graph is handed over as raw bytes; parsing the JSON is left to the Python
                   // side.
                   return bytes_object(definition->dag_data);
               });
    def_method(cls, kBase,
               "get_base_run_node_data($self, base_run_id)\n--\n\nFetch node data from a prior run for incremental "
               "caching.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   // Like the child listing, this does not check that the run exists; an empty
                   // node list simply gives an empty result.
                   auto nodes = store_work([&] { return store.list_nodes(run_id); });
                   pyb::list out;
                   // Each entry is a tuple of name, status text and result hash in that order, so
                   // Python callers that unpack it depend on the positions.
                   for (auto& n : nodes)
                       out.append(pyb::make_tuple(n.node_name, std::string(workflows::status_text(n.status)),
                                                  pyb::cast(n.result_hash)));
                   return out;
               });
});

}  // namespace
}  // namespace kestro::py
