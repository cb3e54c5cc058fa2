/*
 * Gives the shared SQL workflow store its single PostgreSQL instantiation, matching the header's
 * extern template, and runs the workflow migrations on a connection leased from the job store.
 */
#include "workflows/pg_workflow_storage.hpp"

#include "core/storage/sql/schema/migration_runner.hpp"
#include "workflows/sql_workflow_store_impl.hpp"
#include "workflows/workflow_migrations.hpp"

namespace kestro::workflows {

template class SqlWorkflowStore<PostgresAccess>;

Result<std::vector<std::string>> PostgresAccess::migrate() const {
    auto lease = store->checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    return sql::run_migrations_pg(**lease, kWorkflowMigrationsTable, workflow_migrations());
}

}  // namespace kestro::workflows
