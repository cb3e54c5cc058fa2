#pragma once
// How a queue reaches its workflow store, the workflow half of PyQueue.migrate, and the frame the
// workflow methods share: store work runs with the interpreter lock released and a QueueError is
// raised as RuntimeError with its message after the lock is taken back.
#include <string>
#include <vector>

#include "python/py_queue/py_queue.hpp"
#include "python/workflow_views.hpp"
#include "workflows/operations.hpp"

namespace kestro::py {

// The queue's workflow store: the one in its slot, or a new one (migrated first when the queue
// migrates automatically) put into the slot. Holds the interpreter lock throughout, migrations
// included. A failed migration raises RuntimeError and leaves the slot empty.
workflows::WorkflowStorage workflow_storage(PyQueue& queue);

// Applies the pending workflow migrations on a fresh store with the interpreter lock released and
// returns the names applied; the store fills the slot if it is still empty.
pyb::list migrate_workflows(PyQueue& queue);

// `body` (returning Result<T>) with the interpreter lock released; its error raised as RuntimeError.
template <class F>
auto store_work(F&& body) {
    return unwrap(without_gil(std::forward<F>(body)));
}

PyWorkflowRun run_view(workflows::WorkflowRun&& run);
PyWorkflowRunNode node_view(workflows::WorkflowNode&& node);
pyb::list run_list(std::vector<workflows::WorkflowRun>&& runs);

}  // namespace kestro::py
