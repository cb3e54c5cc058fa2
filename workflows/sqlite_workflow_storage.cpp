/*
 * Binds the shared SQL workflow store to SQLite and runs its migrations over a connection checked
 * out of the pool the store keeps.
 */
#include "workflows/sqlite_workflow_storage.hpp"

#include "core/storage/sql/schema/migration_runner.hpp"
#include "workflows/sql_workflow_store_impl.hpp"
#include "workflows/workflow_migrations.hpp"

namespace kestro::workflows {

// The instantiation that the header's extern template declaration relies on; without it, code
// using the store would not link.
template class SqlWorkflowStore<SqliteAccess>;

Result<std::vector<std::string>> SqliteAccess::migrate() const {
    auto lease = pool->checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    return sql::run_migrations_sqlite(**lease, kWorkflowMigrationsTable, workflow_migrations());
}

Result<SqliteWorkflowStorage> SqliteWorkflowStorage::run_migrations(std::shared_ptr<sqlite::Pool> pool,
                                                                    std::optional<std::string> ns) {
    // The store is built first because migrate() checks out its connection from the pool held in
    // it.
    SqliteWorkflowStorage store(std::move(pool), std::move(ns));
    KESTRO_TRY(store.migrate());
    return store;
}

}  // namespace kestro::workflows
