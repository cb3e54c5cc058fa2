#include "python/py_queue/workflow_ops/mod.hpp"

#include "python/call_frame.hpp"

namespace kestro::py {

namespace {

// The first store put into the slot stays; a later one is used only by the call that built it.
void fill_slot(PyQueue& queue, const workflows::WorkflowStorage& store) {
    std::shared_ptr<const workflows::WorkflowStorage> empty;
    queue.workflow_slot->store.compare_exchange_strong(empty,
                                                       std::make_shared<const workflows::WorkflowStorage>(store));
}

}  // namespace

workflows::WorkflowStorage workflow_storage(PyQueue& queue) {
    if (auto held = queue.workflow_slot->store.load()) return *held;
    if (!workflows::WorkflowStorage::has_workflow_store(queue.storage))
        unwrap(Status(fail(QueueError::Other{"workflows are not available on the Redis store yet"})));
    auto store = workflows::WorkflowStorage::for_storage(queue.storage, queue.namespace_);
    if (queue.auto_migrate) unwrap(store.run_migrations());
    fill_slot(queue, store);
    return store;
}

pyb::list migrate_workflows(PyQueue& queue) {
    if (!workflows::WorkflowStorage::has_workflow_store(queue.storage)) return pyb::list();
    auto store = workflows::WorkflowStorage::for_storage(queue.storage, queue.namespace_);
    auto applied = unwrap(without_gil([&] { return store.migrate(); }));
    fill_slot(queue, store);
    return pyb::cast(applied);
}

}  // namespace kestro::py
