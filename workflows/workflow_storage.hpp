#pragma once
// The workflow store of a queue: the form that matches the queue's job store, holding the queue's
// namespace and sharing the job store's pool. It keeps no connection and no data, so copies are cheap.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/storage.hpp"
#include "workflows/sqlite_workflow_storage.hpp"

namespace kestro::workflows {

class WorkflowStorage {
public:
    // Further forms join this variant as their job stores join the job store's.
    using Backend = std::variant<SqliteWorkflowStorage>;

    explicit WorkflowStorage(Backend backend) : backend_(std::move(backend)) {}

    // The form for `storage`, built without touching the database.
    static WorkflowStorage for_storage(const Storage& storage, std::optional<std::string> ns);
    // Whether the queue's job store has a workflow store beside it (Redis has none yet).
    static bool has_workflow_store(const Storage& storage);

    // The names of the workflow migrations applied by this call, in order.
    Result<std::vector<std::string>> migrate() const;
    // The same migration work, for a store that is about to be used; the names are not needed.
    Status run_migrations() const;

    const Backend& backend() const { return backend_; }

private:
    Backend backend_;
};

}  // namespace kestro::workflows
