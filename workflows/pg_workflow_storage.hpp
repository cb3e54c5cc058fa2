#pragma once
// The PostgreSQL workflow store: workflow tables in the job store's schema, reached through the job
// store's checkout (same pool, same search path).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/postgres/pg_storage.hpp"
#include "workflows/sql_workflow_store.hpp"

namespace kestro::workflows {

// What the PostgreSQL dialect gives the shared SQL store.
struct PostgresAccess {
    static constexpr sql::Dialect dialect = sql::Dialect::Postgres;
    std::shared_ptr<postgres::PostgresStorage> store;

    Result<postgres::Lease> checkout() const { return store->checkout(); }
    // The workflow migrations on one checked-out connection; the names applied by this call.
    Result<std::vector<std::string>> migrate() const;
};

class PgWorkflowStorage : public SqlWorkflowStore<PostgresAccess> {
public:
    PgWorkflowStorage(std::shared_ptr<postgres::PostgresStorage> store, std::optional<std::string> ns)
        : SqlWorkflowStore<PostgresAccess>(PostgresAccess{std::move(store)}, std::move(ns)) {}
};

extern template class SqlWorkflowStore<PostgresAccess>;

}  // namespace kestro::workflows
