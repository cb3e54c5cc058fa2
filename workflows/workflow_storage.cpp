#include "workflows/workflow_storage.hpp"

namespace kestro::workflows {

WorkflowStorage WorkflowStorage::for_storage(const Storage& storage, std::optional<std::string> ns) {
    return std::visit(
        [&](const auto& store) -> WorkflowStorage {
            if constexpr (requires { store->pool(); }) {
                return WorkflowStorage(SqliteWorkflowStorage(store->pool(), std::move(ns)));
            } else {
                // No workflow store on Redis yet; callers check has_workflow_store first.
                return WorkflowStorage(SqliteWorkflowStorage(nullptr, std::move(ns)));
            }
        },
        storage.backend());
}

bool WorkflowStorage::has_workflow_store(const Storage& storage) {
    return std::visit([](const auto& store) { return requires { store->pool(); }; }, storage.backend());
}

Result<std::vector<std::string>> WorkflowStorage::migrate() const {
    return std::visit([](const auto& store) { return store.migrate(); }, backend_);
}

Status WorkflowStorage::run_migrations() const {
    KESTRO_TRY(migrate());
    return {};
}

}  // namespace kestro::workflows
