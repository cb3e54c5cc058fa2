#pragma once
// The SQLite workflow store: workflow tables in the queue's own database file, reached through the
// job store's connection pool (same connections, pragmas and connection limit as job statements).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "workflows/sql_workflow_store.hpp"

namespace kestro::workflows {

// What the SQLite dialect gives the shared SQL store.
struct SqliteAccess {
    static constexpr sql::Dialect dialect = sql::Dialect::Sqlite;
    std::shared_ptr<sqlite::Pool> pool;

    Result<sqlite::Lease> checkout() const { return pool->checkout(); }
    // The workflow migrations on one checked-out connection; the names applied by this call.
    Result<std::vector<std::string>> migrate() const;
};

class SqliteWorkflowStorage : public SqlWorkflowStore<SqliteAccess> {
public:
    SqliteWorkflowStorage(std::shared_ptr<sqlite::Pool> pool, std::optional<std::string> ns)
        : SqlWorkflowStore<SqliteAccess>(SqliteAccess{std::move(pool)}, std::move(ns)) {}

    // Applies the pending workflow migrations on one checked-out connection, then builds the store.
    static Result<SqliteWorkflowStorage> run_migrations(std::shared_ptr<sqlite::Pool> pool,
                                                        std::optional<std::string> ns);
};

extern template class SqlWorkflowStore<SqliteAccess>;

}  // namespace kestro::workflows
