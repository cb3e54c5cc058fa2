#pragma once
// The PostgreSQL workflow store: workflow tables in the job store's schema, reached through the job
// store's checkout (same pool, same search path).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::workflows {

class PgWorkflowStorage {
public:
    PgWorkflowStorage(std::shared_ptr<postgres::PostgresStorage> store, std::optional<std::string> ns)
        : store_(std::move(store)), namespace_(std::move(ns)) {}

    // The names applied by this call, in order; empty when all were applied before.
    Result<std::vector<std::string>> migrate() const;

    const std::optional<std::string>& workflow_namespace() const { return namespace_; }

private:
    std::shared_ptr<postgres::PostgresStorage> store_;
    std::optional<std::string> namespace_;
};

}  // namespace kestro::workflows
