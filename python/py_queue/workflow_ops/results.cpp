// Node results, run finalization and the completed-with-failures override.
#include "python/py_queue/workflow_ops/mod.hpp"

namespace kestro::py {
namespace {

using workflows::WorkflowRunState;

// Binds three PyQueue methods that record a node's outcome and settle the state of a workflow run.
// Each one converts its Python arguments to C++ values, gets the workflow store from the queue,
// runs the store operation inside store_work, and turns only the returned value into Python
// objects. The number that ends a parameter list is how many leading parameters are required; the
// rest have defaults in the method body.
const ParameterList kMark{"PyQueue",
                          "mark_workflow_node_result",
                          {"job_id", "succeeded", "error", "skip_cascade", "result_hash"},
                          2};
const ParameterList kFinalize{"PyQueue", "finalize_run_if_terminal", {"run_id"}, 1};
const ParameterList kWithFailures{"PyQueue", "set_workflow_run_completed_with_failures", {"run_id"}, 1};

MethodBlock<PyQueue> results_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kMark,
               "mark_workflow_node_result($self, job_id, succeeded, error=None, skip_cascade=False, "
               "result_hash=None)\n--\n\nRecord the outcome of a workflow node's job.\n\nReturns None for a job "
               "outside any workflow, else (run_id, node_name, final_state), final_state being \"completed\" or "
               "\"failed\" when this call finished the run and None otherwise.",
               [](PyQueue& q, const Frame& f) -> pyb::object {
                   auto job_id = f.get<std::string>(0);
                   auto succeeded = f.get<bool>(1);
                   auto error = f.opt<std::string>(2);
                   auto skip_cascade = f.get<bool>(3, false);
                   auto result_hash = f.opt<std::string>(4);
                   auto store = workflow_storage(q);
                   // The interpreter lock is not held during this call, so the lambda uses only
                   // values converted beforehand and touches no Python object.
                   auto result = store_work([&] {
                       return workflows::mark_workflow_node_result({q.storage, store, q.namespace_, q.result_ttl_ms},
                                                                   job_id, succeeded, error, skip_cascade, result_hash);
                   });
                   using Kind = workflows::NodeResult::Kind;
                   // An unknown job raises ValueError, while a job outside any workflow is an
                   // ordinary None, so a caller can report an outcome without first finding out
                   // whether the job is a workflow node.
                   if (result.kind == Kind::JobNotFound) raise_value_error("job '" + job_id + "' not found");
                   if (result.kind == Kind::NotWorkflowJob) return pyb::none();
                   return pyb::make_tuple(result.run_id, result.node_name, pyb::cast(result.final_state));
               });
    def_method(cls, kFinalize,
               "finalize_run_if_terminal($self, run_id)\n--\n\nFinish a run whose nodes are all terminal; returns "
               "\"completed\", \"failed\" or None.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   return store_work([&] { return workflows::finalize_run_if_terminal(store, run_id); });
               });
    def_method(cls, kWithFailures,
               "set_workflow_run_completed_with_failures($self, run_id)\n--\n\nMark a run completed with failures.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   store_work([&] {
                       // Neither the run's nodes nor its present state is examined by this method,
                       // so the caller must already have decided that the override applies.
                       return store.update_run_state(run_id, WorkflowRunState::CompletedWithFailures, std::nullopt);
                   });
               });
});

}  // namespace
}  // namespace kestro::py
