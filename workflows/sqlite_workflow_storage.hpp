#pragma once
// The SQLite workflow store: workflow tables in the queue's own database file, reached through the
// job store's connection pool (same connections, pragmas and connection limit as job statements).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace kestro::workflows {

class SqliteWorkflowStorage {
public:
    SqliteWorkflowStorage(std::shared_ptr<sqlite::Pool> pool, std::optional<std::string> ns)
        : pool_(std::move(pool)), namespace_(std::move(ns)) {}

    // Applies the pending workflow migrations on one checked-out connection, then builds the store.
    static Result<SqliteWorkflowStorage> run_migrations(std::shared_ptr<sqlite::Pool> pool,
                                                        std::optional<std::string> ns);
    // The names applied by this call, in order; empty when all were applied before.
    Result<std::vector<std::string>> migrate() const;

    const std::optional<std::string>& workflow_namespace() const { return namespace_; }

private:
    std::shared_ptr<sqlite::Pool> pool_;
    std::optional<std::string> namespace_;
};

}  // namespace kestro::workflows
