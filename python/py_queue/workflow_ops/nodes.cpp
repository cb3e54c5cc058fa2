// The node transitions the Python tracker reports: running, waiting for approval, failed, skipped,
// fan-out count and gate resolution. None of them looks at the node's status or finishes the run.
#include "core/util/clock.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"

namespace kestro::py {
namespace {

// Turns the node events reported from Python into updates of the workflow store. Each binding
// copies its arguments, fetches the store with the interpreter lock held, and makes one call with
// the lock released. Most of these are direct store updates; skipping goes through the workflows
// layer because the node's job is involved too. Since the current status is not consulted, the
// caller has to report events in a sensible order.
const ParameterList kRunning{"PyQueue", "set_workflow_node_running", {"run_id", "node_name"}, 2};
const ParameterList kWaiting{"PyQueue", "set_workflow_node_waiting_approval", {"run_id", "node_name"}, 2};
const ParameterList kFail{"PyQueue", "fail_workflow_node", {"run_id", "node_name", "error"}, 3};
const ParameterList kSkip{"PyQueue", "skip_workflow_node", {"run_id", "node_name"}, 2};
const ParameterList kFanOutCount{"PyQueue", "set_workflow_node_fan_out_count", {"run_id", "node_name", "count"}, 3};
// Only error is optional; approved must always be given, so a gate cannot be resolved by default.
const ParameterList kGate{"PyQueue", "resolve_workflow_gate", {"run_id", "node_name", "approved", "error"}, 3};

MethodBlock<PyQueue> nodes_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kRunning, "set_workflow_node_running($self, run_id, node_name)\n--\n\nMark a workflow node running.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto store = workflow_storage(q);
                   // The clock is read inside the lambda, after the store has been opened, so a
                   // first call that runs migrations does not date the start before them.
                   store_work([&] { return store.set_node_running(run_id, node, now_ms()); });
               });
    def_method(cls, kWaiting,
               "set_workflow_node_waiting_approval($self, run_id, node_name)\n--\n\nMark a gate node as waiting for "
               "approval.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto store = workflow_storage(q);
                   store_work([&] {
                       // Uses the general status update, as waiting for approval carries no time,
                       // error or count to store with it.
                       return store.set_node_status(run_id, node, workflows::WorkflowNodeStatus::WaitingApproval);
                   });
               });
    def_method(cls, kFail, "fail_workflow_node($self, run_id, node_name, error)\n--\n\nMark a workflow node failed.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto error = f.get<std::string>(2);
                   auto store = workflow_storage(q);
                   // Only the error text goes along; unlike the running update, no time is passed
                   // from here.
                   store_work([&] { return store.set_node_failed(run_id, node, error); });
               });
    def_method(cls, kSkip,
               "skip_workflow_node($self, run_id, node_name)\n--\n\nMark a workflow node skipped and cancel its job.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto store = workflow_storage(q);
                   store_work([&] {
                       // Needs the queue's job storage besides the workflow store, because the job
                       // to cancel belongs to the queue.
                       return workflows::skip_workflow_node({q.storage, store, q.namespace_, q.result_ttl_ms}, run_id,
                                                            node);
                   });
               });
    def_method(cls, kFanOutCount,
               "set_workflow_node_fan_out_count($self, run_id, node_name, count)\n--\n\nRecord a fan-out node's "
               "number of children and mark it running.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto count = f.get<std::int32_t>(2);
                   auto store = workflow_storage(q);
                   // Only records the number: unlike expand_fan_out, this call is given no child
                   // names or payloads and creates no child jobs. The count is passed on
                   // unchanged.
                   store_work([&] { return store.set_node_fan_out_count(run_id, node, count); });
               });
    def_method(cls, kGate,
               "resolve_workflow_gate($self, run_id, node_name, approved, error=None)\n--\n\nApprove (complete) or "
               "reject (fail) a gate node.",
               [](PyQueue& q, const Frame& f) {
                   auto run_id = f.get<std::string>(0);
                   auto node = f.get<std::string>(1);
                   auto approved = f.get<bool>(2);
                   // Stays nullopt when left out, which lets the rejection below tell a missing
                   // reason from an empty one.
                   auto error = f.opt<std::string>(3);
                   auto store = workflow_storage(q);
                   store_work([&] {
                       // Used only for an approval; the rejection passes no time.
                       const std::int64_t now = now_ms();
                       // With approved true, any error given is dropped and the node completes at
                       // `now`. With approved false, a missing error becomes "rejected", while an
                       // empty string is kept because value_or replaces only an absent value.
                       return approved ? store.set_node_completed(run_id, node, now, std::nullopt)
                                       : store.set_node_failed(run_id, node, error.value_or("rejected"));
                   });
               });
});

}  // namespace
}  // namespace kestro::py
