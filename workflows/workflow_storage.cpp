#include "workflows/workflow_storage.hpp"

namespace kestro::workflows {

WorkflowStorage WorkflowStorage::for_storage(const Storage& storage, std::optional<std::string> ns) {
    return std::visit(
        [&](const auto& store) -> WorkflowStorage {
            return WorkflowStorage(SqliteWorkflowStorage(store->pool(), std::move(ns)));
        },
        storage.backend());
}

Result<std::vector<std::string>> WorkflowStorage::migrate() const {
    return std::visit([](const auto& store) { return store.migrate(); }, backend_);
}

Status WorkflowStorage::run_migrations() const {
    KESTRO_TRY(migrate());
    return {};
}

}  // namespace kestro::workflows
