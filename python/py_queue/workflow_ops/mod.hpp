#pragma once
// How a queue reaches its workflow store, and the workflow half of PyQueue.migrate.
#include <string>
#include <vector>

#include "python/py_queue/py_queue.hpp"

namespace kestro::py {

// The queue's workflow store: the one in its slot, or a new one (migrated first when the queue
// migrates automatically) put into the slot. Holds the interpreter lock throughout, migrations
// included. A failed migration raises RuntimeError and leaves the slot empty.
workflows::WorkflowStorage workflow_storage(PyQueue& queue);

// Applies the pending workflow migrations on a fresh store with the interpreter lock released and
// returns the names applied; the store fills the slot if it is still empty.
pyb::list migrate_workflows(PyQueue& queue);

}  // namespace kestro::py
