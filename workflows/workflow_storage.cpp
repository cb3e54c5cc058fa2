#include "workflows/workflow_storage.hpp"

#include <type_traits>

namespace kestro::workflows {

WorkflowStorage WorkflowStorage::for_storage(const Storage& storage, std::optional<std::string> ns) {
    return std::visit(
        [&](const auto& store) -> WorkflowStorage {
            using Store = std::decay_t<decltype(*store)>;
            if constexpr (std::is_same_v<Store, postgres::PostgresStorage>)
                return WorkflowStorage(PgWorkflowStorage(store, std::move(ns)));
            else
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
