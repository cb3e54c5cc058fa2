/*
 * Creates and caches the workflow store of a queue and converts workflow records into the objects
 * Python sees. Other workflow methods call workflow_storage first and then run their work on the
 * copy it returns. The cache is the queue's workflow_slot, filled by an atomic exchange, so
 * concurrent first calls may each build a store but only one is kept.
 */
#include "python/py_queue/workflow_ops/mod.hpp"

#include "python/call_frame.hpp"

namespace kestro::py {

namespace {

// The first store put into the slot stays; a later one is used only by the call that built it.
void fill_slot(PyQueue& queue, const workflows::WorkflowStorage& store) {
    // The exchange succeeds only while the slot holds a null pointer. If it fails, this local
    // receives the pointer already held, which is not needed.
    std::shared_ptr<const workflows::WorkflowStorage> empty;
    queue.workflow_slot->store.compare_exchange_strong(empty,
                                                       std::make_shared<const workflows::WorkflowStorage>(store));
}

}  // namespace

workflows::WorkflowStorage workflow_storage(PyQueue& queue) {
    // The slot is read once, and `held` keeps the store alive while it is copied for the caller.
    if (auto held = queue.workflow_slot->store.load()) return *held;
    auto store = workflows::WorkflowStorage::for_storage(queue.storage, queue.namespace_);
    // Runs before the slot is filled, so a later call after a failed migration tries again instead
    // of finding an unmigrated store.
    if (queue.auto_migrate) unwrap(store.run_migrations());
    fill_slot(queue, store);
    return store;
}

pyb::list migrate_workflows(PyQueue& queue) {
    auto store = workflows::WorkflowStorage::for_storage(queue.storage, queue.namespace_);
    // Migrates whatever auto_migrate says, since the caller asked for it explicitly.
    auto applied = unwrap(without_gil([&] { return store.migrate(); }));
    fill_slot(queue, store);
    return pyb::cast(applied);
}

// Moves the strings out of the record, so the caller must not read them from it afterwards. The
// state enum becomes text.
PyWorkflowRun run_view(workflows::WorkflowRun&& r) {
    PyWorkflowRun v;
    v.id = std::move(r.id);
    v.definition_id = std::move(r.definition_id);
    v.state = std::string(workflows::state_text(r.state));
    v.params = std::move(r.params);
    v.started_at = r.started_at;
    v.completed_at = r.completed_at;
    v.error = std::move(r.error);
    v.parent_run_id = std::move(r.parent_run_id);
    v.parent_node_name = std::move(r.parent_node_name);
    v.created_at = r.created_at;
    return v;
}

PyWorkflowRunNode node_view(workflows::WorkflowNode&& n) {
    PyWorkflowRunNode v;
    v.node_name = std::move(n.node_name);
    v.status = std::string(workflows::status_text(n.status));
    v.job_id = std::move(n.job_id);
    v.result_hash = std::move(n.result_hash);
    v.fan_out_count = n.fan_out_count;
    v.started_at = n.started_at;
    v.completed_at = n.completed_at;
    v.error = std::move(n.error);
    v.compensation_job_id = std::move(n.compensation_job_id);
    v.compensation_started_at = n.compensation_started_at;
    v.compensation_completed_at = n.compensation_completed_at;
    v.compensation_error = std::move(n.compensation_error);
    return v;
}

pyb::list run_list(std::vector<workflows::WorkflowRun>&& runs) {
    pyb::list out;
    // Each run is emptied by the move. Anything still needed from the vector, such as the id for a
    // page cursor, has to be taken before this call.
    for (auto& run : runs) out.append(PyWorkflowRun::new_py_object(run_view(std::move(run))));
    return out;
}

}  // namespace kestro::py
