// Fan-out expansion and completion, and the jobs of deferred nodes.
#include <fmt/format.h>

#include "python/py_queue/workflow_ops/mod.hpp"

namespace kestro::py {
namespace {

// Exposes three steps for workflow nodes whose jobs are created while the run is in progress:
// expanding a fan-out parent into children, checking whether those children are done, and creating
// the job of a deferred node. Each binding reads its arguments, gets the workflow store with the
// interpreter lock held, and then hands the work to the workflows functions through store_work.
// The two that create jobs share job_options, which ties the order of their trailing parameters
// together.
const ParameterList kExpand{"PyQueue",
                            "expand_fan_out",
                            {"run_id", "parent_node_name", "child_names", "child_payloads", "task_name", "queue",
                             "max_retries", "timeout_ms", "priority"},
                            9};
const ParameterList kCheck{"PyQueue", "check_fan_out_completion", {"run_id", "parent_node_name"}, 2};
const ParameterList kDeferred{"PyQueue",
                              "create_deferred_job",
                              {"run_id", "node_name", "payload", "task_name", "queue", "max_retries", "timeout_ms",
                               "priority"},
                              8};

// The text up to the "--" line is the signature CPython shows for the method, so it has to be kept
// in step with the names in kExpand.
constexpr const char* kExpandDoc =
    "expand_fan_out($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, max_retries, "
    "timeout_ms, priority)\n--\n\n"
    "Expand a fan-out node into N child nodes + jobs.\n\n"
    "Creates one `WorkflowNode` and one job per child. Sets the parent\n"
    "node's `fan_out_count` and transitions it to `Running`. If the\n"
    "children list is empty (fan-out over empty result), the parent is\n"
    "marked `Completed` immediately.";
constexpr const char* kDeferredDoc =
    "create_deferred_job($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, priority)\n"
    "--\n\n"
    "Create a job for a deferred workflow node.\n\n"
    "Used after fan-in collects results, or for static nodes downstream of\n"
    "dynamic nodes whose predecessors are now all complete.";
constexpr const char* kCheckDoc =
    "check_fan_out_completion($self, run_id, parent_node_name)\n--\n\n"
    "Check whether all fan-out children of a parent node are terminal.\n\n"
    "When all children are terminal, performs an atomic compare-and-swap on\n"
    "the parent node's status to finalize it exactly once, even across\n"
    "concurrent callers. Returns `Some((all_succeeded, child_job_ids))` if\n"
    "this caller performed the transition, `None` otherwise (either not all\n"
    "children are done yet, or another concurrent caller already finalized).";

// Reads five neighbouring arguments starting at `first`. Expansion passes 4 and so reads positions
// 4 to 8; a deferred job passes 3 and reads 3 to 7. Both parameter lists must therefore end with
// these five names in this order.
workflows::NodeJobOptions job_options(const Frame& f, std::size_t first) {
    workflows::NodeJobOptions o;
    o.task_name = f.get<std::string>(first);
    o.queue = f.get<std::string>(first + 1);
    o.max_retries = f.get<std::int32_t>(first + 2);
    o.timeout_ms = f.get<std::int64_t>(first + 3);
    o.priority = f.get<std::int32_t>(first + 4);
    return o;
}

MethodBlock<PyQueue> fan_out_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kExpand, kExpandDoc, [](PyQueue& q, const Frame& f) {
        auto run_id = f.get<std::string>(0);
        auto parent = f.get<std::string>(1);
        auto names = f.get<std::vector<std::string>>(2);
        auto payloads = f.get<std::vector<Bytes>>(3);
        auto options = job_options(f, 4);
        // Names and payloads are matched by position, so unequal lengths leave no valid pairing.
        // Two empty lists pass, which is the fan-out over an empty result.
        if (names.size() != payloads.size())
            raise_value_error("child_names and child_payloads must have the same length");
        // A fan-out of exactly the limit is accepted. Both checks come before the store is opened,
        // so a refused call neither creates nor migrates one.
        if (names.size() > workflows::kMaxFanOutChildren)
            raise_value_error(fmt::format("fan-out of {} children exceeds the limit of {}", names.size(),
                                          workflows::kMaxFanOutChildren));
        // Fetched outside store_work because it expects the interpreter lock to be held.
        auto store = workflow_storage(q);
        return store_work([&] {
            // The operation gets the queue's job storage as well as the workflow store, since each
            // child needs a job besides its node.
            return workflows::expand_fan_out({q.storage, store, q.namespace_, q.result_ttl_ms}, run_id, parent, names,
                                             payloads, options);
        });
    });
    // The return type is written out because one branch returns None and the other a tuple.
    def_method(cls, kCheck, kCheckDoc, [](PyQueue& q, const Frame& f) -> pyb::object {
        auto run_id = f.get<std::string>(0);
        auto parent = f.get<std::string>(1);
        auto store = workflow_storage(q);
        auto outcome = store_work([&] { return workflows::check_fan_out_completion(store, run_id, parent); });
        // None covers both "children still running" and "another caller finalized it", so only the
        // caller that receives a tuple should act on the completion.
        if (!outcome) return pyb::none();
        return pyb::make_tuple(outcome->first, pyb::cast(outcome->second));
    });
    def_method(cls, kDeferred, kDeferredDoc, [](PyQueue& q, const Frame& f) {
        auto run_id = f.get<std::string>(0);
        auto node = f.get<std::string>(1);
        auto payload = f.get<Bytes>(2);
        // A single payload takes the place of the two child lists, so the shared options begin one
        // position earlier than in the expansion.
        auto options = job_options(f, 3);
        auto store = workflow_storage(q);
        return store_work([&] {
            return workflows::create_deferred_job({q.storage, store, q.namespace_, q.result_ttl_ms}, run_id, node,
                                                  payload, options);
        });
    });
});

}  // namespace
}  // namespace kestro::py
