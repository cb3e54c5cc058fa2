#pragma once
// The migration procedure, once per dialect: create the bookkeeping table when missing, read the
// applied names, then apply every missing migration in name order, each in its own transaction
// together with its bookkeeping row. Returns the names this run applied, in order.
//
// Several processes may migrate one database at once. Each migration's transaction first takes the
// database's migration lock (SQLite: BEGIN IMMEDIATE, waiting up to the busy timeout; PostgreSQL: a
// transaction-scoped advisory lock keyed by schema and bookkeeping table) and checks the bookkeeping
// table again, so a migration another run recorded meanwhile is skipped, not applied twice.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/schema/migration.hpp"

namespace kestro::sqlite {
class SqliteConnection;
}
namespace kestro::postgres {
class PgConnection;
}

namespace kestro::sql {

// Sorted by the byte order of names; two migrations with one name are QueueError::Config
// "duplicate migration version: {}".
Result<std::vector<const Migration*>> sort_migrations(std::span<const Migration> migrations);

// `connection` must not be inside a transaction.
Result<std::vector<std::string>> run_migrations_sqlite(sqlite::SqliteConnection& connection, std::string_view table,
                                                       std::span<const Migration> migrations);
// The caller has created the schema and set the search path to it.
Result<std::vector<std::string>> run_migrations_pg(postgres::PgConnection& connection, std::string_view table,
                                                   std::span<const Migration> migrations);

// Runs one text on SQLite; a failure whose message holds the tolerated phrase counts as success.
Status execute_migration_statement_sqlite(sqlite::SqliteConnection& connection, std::string_view sql,
                                          MigrationTolerance tolerance);
Result<std::set<std::string>> load_applied_versions_sqlite(sqlite::SqliteConnection& connection,
                                                           std::string_view select_sql);
Result<std::set<std::string>> load_applied_versions_pg(postgres::PgConnection& connection, std::string_view select_sql);

// Applies one migration in its own transaction. Returns false when the bookkeeping table already
// records it (another run got there first) and nothing was applied.
Result<bool> apply_migration_tx_sqlite(sqlite::SqliteConnection& connection, const Migration& migration,
                                       std::string_view table);
Result<bool> apply_migration_tx_pg(postgres::PgConnection& connection, const Migration& migration, std::string_view table);

// Unix time in milliseconds for applied_at: 0 before 1970, saturating instead of overflowing.
std::int64_t migration_clock_ms();

}  // namespace kestro::sql
