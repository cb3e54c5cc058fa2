// Compensation bookkeeping (the caller's saga records its progress here) and run cancellation.
#include "python/py_queue/workflow_ops/mod.hpp"

namespace kestro::py {
namespace {

using workflows::WorkflowRunState;

// Lets a Python caller record the progress of a compensation on a run and its nodes, and cancel a
// run. The caller drives the sequence: the run is marked compensating, each node gets its
// compensation job and then an outcome, and the run is closed as compensated or failed. These
// bindings neither check that order nor derive the run's state from its nodes. Start and
// completion times of the compensation are supplied by the caller and not read from a clock here.
// Cancellation is the exception, as it hands the whole job to the workflows layer.
const ParameterList kRunCompensating{"PyQueue", "set_workflow_run_compensating", {"run_id"}, 1};
const ParameterList kRunCompensated{"PyQueue", "set_workflow_run_compensated", {"run_id", "completed_at"}, 2};
// Three names but two required: error may be left out, which is why it stands after completed_at.
const ParameterList kRunCompFailed{"PyQueue", "set_workflow_run_compensation_failed",
                                   {"run_id", "completed_at", "error"}, 2};
const ParameterList kNodeCompJob{"PyQueue", "set_workflow_node_compensation_job",
                                 {"run_id", "node_name", "compensation_job_id", "started_at"}, 4};
const ParameterList kNodeCompensated{"PyQueue", "set_workflow_node_compensated",
                                     {"run_id", "node_name", "completed_at"}, 3};
// Here error is required and stands before completed_at, the reverse of the run-level method.
// Positional callers must not carry the order over from one to the other.
const ParameterList kNodeCompFailed{"PyQueue", "set_workflow_node_compensation_failed",
                                    {"run_id", "node_name", "error", "completed_at"}, 4};
const ParameterList kCancel{"PyQueue", "cancel_workflow_run", {"run_id"}, 1};

// A run's new state, then its completion time.
Status finish_run(const workflows::WorkflowStorage& store, const std::string& run_id, WorkflowRunState state,
                  const std::optional<std::string>& error, std::int64_t completed_at) {
    // An error returns at once, so a run whose state could not be changed is not given a
    // completion time.
    KESTRO_TRY(store.update_run_state(run_id, state, error));
    // Reached only after the state was written; this call's own error is passed on to the caller
    // as well.
    return store.set_run_completed_at(run_id, completed_at);
}

MethodBlock<PyQueue> lifecycle_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kRunCompensating,
               "set_workflow_run_compensating($self, run_id)\n--\n\nMark a run as compensating.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   // Calls the store directly instead of finish_run because the run is still in
                   // progress and must not get a completion time.
                   store_work([&] { return store.update_run_state(run_id, WorkflowRunState::Compensating, std::nullopt); });
               });
    def_method(cls, kRunCompensated,
               "set_workflow_run_compensated($self, run_id, completed_at)\n--\n\nMark a run as compensated.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto completed_at = f.get<std::int64_t>(1);
                   auto store = workflow_storage(q);
                   store_work([&] {
                       // A successful compensation has no error text to pass, so nullopt goes
                       // along with the state.
                       return finish_run(store, run_id, WorkflowRunState::Compensated, std::nullopt, completed_at);
                   });
               });
    def_method(cls, kRunCompFailed,
               "set_workflow_run_compensation_failed($self, run_id, completed_at, error=None)\n--\n\nMark a run's "
               "compensation as failed.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto completed_at = f.get<std::int64_t>(1);
                   // Left out, this stays nullopt and is passed on as such; no default text is put
                   // in its place.
                   auto error = f.opt<std::string>(2);
                   auto store = workflow_storage(q);
                   store_work([&] {
                       // Differs from the compensated case only in the state and in the optional
                       // error; the order of the two writes is the same.
                       return finish_run(store, run_id, WorkflowRunState::CompensationFailed, error, completed_at);
                   });
               });
    def_method(cls, kNodeCompJob,
               "set_workflow_node_compensation_job($self, run_id, node_name, compensation_job_id, started_at)\n--\n\n"
               "Record the job compensating a node and mark the node compensating.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto job_id = f.get<std::string>(2);
                   auto started_at = f.get<std::int64_t>(3);
                   auto store = workflow_storage(q);
                   // Job id, start time and the node's new status go into a single store call. The
                   // caller must already know the job id, as no job is created here.
                   store_work([&] { return store.set_node_compensating(run_id, node, job_id, started_at); });
               });
    def_method(cls, kNodeCompensated,
               "set_workflow_node_compensated($self, run_id, node_name, completed_at)\n--\n\nMark a node compensated.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto completed_at = f.get<std::int64_t>(2);
                   auto store = workflow_storage(q);
                   // Touches only the node. Even after the last node, the run stays as it is until
                   // the caller marks it compensated.
                   store_work([&] { return store.set_node_compensated(run_id, node, completed_at); });
               });
    def_method(cls, kNodeCompFailed,
               "set_workflow_node_compensation_failed($self, run_id, node_name, error, completed_at)\n--\n\nMark a "
               "node's compensation as failed.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto error = f.get<std::string>(2);
                   // Position 3, after the error text at position 2, as laid out in
                   // kNodeCompFailed.
                   auto completed_at = f.get<std::int64_t>(3);
                   auto store = workflow_storage(q);
                   // A failed node does not fail the run by itself; the caller reports that
                   // separately through set_workflow_run_compensation_failed.
                   store_work([&] { return store.set_node_compensation_failed(run_id, node, error, completed_at); });
               });
    def_method(cls, kCancel,
               "cancel_workflow_run($self, run_id)\n--\n\nCancel a run and its unfinished sub-workflow runs, skipping "
               "their pending nodes and cancelling those nodes' jobs.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto store = workflow_storage(q);
                   store_work([&] {
                       // The only call here that needs the queue's job storage too: cancelling a
                       // run also cancels jobs, while the bookkeeping methods above write to the
                       // workflow store alone.
                       return workflows::cancel_workflow_run({q.storage, store, q.namespace_, q.result_ttl_ms}, run_id);
                   });
               });
});

}  // namespace
}  // namespace kestro::py
