/*
 * Runs the migration procedure on PostgreSQL. run_migrations_pg creates the bookkeeping table,
 * reads the recorded names and passes each missing migration to apply_migration_tx_pg. Both the
 * creation and each migration go through in_locked_transaction, which takes the lock before any
 * other work and ends the transaction on success and failure alike. The first read of names
 * happens without the lock and only saves work; the check under the lock decides.
 */
#include <fmt/format.h>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/util/log.hpp"

namespace kestro::sql {

namespace {

// Serialises migration runs on one schema and bookkeeping table until the transaction ends.
Status take_migration_lock(postgres::PgConnection& connection, std::string_view table) {
    // The key is built from schema and table, for example 'app.schema_migrations', so runs on
    // different schemas normally do not wait for each other. COALESCE matters because
    // current_schema() can be null: the whole key would become null and the call would return
    // without locking.
    const Statement lock{
        "SELECT pg_advisory_xact_lock(hashtextextended(COALESCE(current_schema(), '') || '.' || $1, 0))",
        {Bind{BindType::Text, std::string(table)}}};
    auto rows = connection.query(lock);
    if (!rows) return fail(std::move(rows).error());
    return {};
}

Result<bool> is_recorded(postgres::PgConnection& connection, std::string_view table, std::string_view name) {
    const Statement check{fmt::format("SELECT 1 FROM {} WHERE {} = $1", quote_identifier(table), quote_identifier("version")),
                          {Bind{BindType::Text, std::string(name)}}, false};
    auto rows = connection.query(check);
    if (!rows) return fail(std::move(rows).error());
    return !rows->empty();
}

// Runs `body` inside BEGIN .. COMMIT under the migration lock. On failure the transaction is rolled
// back and the body's own error is returned; a failing rollback is logged, not returned over it.
template <class Body>
auto in_locked_transaction(postgres::PgConnection& connection, std::string_view table, std::string_view what,
                           Body body) -> decltype(body()) {
    KESTRO_TRY(connection.begin());
    // Inside this lambda KESTRO_TRY returns only from the lambda, so a failed lock still reaches
    // the rollback below.
    auto result = [&]() -> decltype(body()) {
        KESTRO_TRY(take_migration_lock(connection, table));
        return body();
    }();
    if (result) {
        auto committed = connection.commit();
        if (committed) return result;
        // A failed commit replaces the body's success, so a migration that did not take effect is
        // not reported as applied.
        result = fail(std::move(committed).error());
    }
    // A failed commit may already have ended the transaction, in which case there is nothing to
    // roll back.
    if (connection.in_transaction()) {
        if (auto rolled_back = connection.rollback(); !rolled_back)
            LOG_WARN(log::kStorage, "rollback of {} failed: {}", what, rolled_back.error().message());
    }
    return result;
}

}  // namespace

Result<std::set<std::string>> load_applied_versions_pg(postgres::PgConnection& connection, std::string_view select_sql) {
    auto rows = connection.query(Statement{std::string(select_sql), {}, false});
    if (!rows) return fail(std::move(rows).error());
    std::set<std::string> versions;
    for (const Row& row : *rows) {
        if (row.values.empty() || !std::holds_alternative<std::string>(row.values[0]))
            return fail(QueueError::Storage{"bookkeeping table holds a version that is not text"});
        versions.insert(std::get<std::string>(row.values[0]));
    }
    return versions;
}

Result<bool> apply_migration_tx_pg(postgres::PgConnection& connection, const Migration& migration, std::string_view table) {
    return in_locked_transaction(connection, table, fmt::format("migration {}", migration.name), [&]() -> Result<bool> {
        auto recorded = is_recorded(connection, table, migration.name);
        if (!recorded) return fail(std::move(recorded).error());
        // false is a success value: the empty transaction is committed, which also releases the
        // lock.
        if (*recorded) return false;
        // No tolerance on PostgreSQL: its column statements carry IF [NOT] EXISTS instead.
        for (const MigrationStatement& statement : migration.up(true)) KESTRO_TRY(connection.execute_raw(statement.sql));
        // Same transaction as the schema change, so both persist or neither does.
        KESTRO_TRY(connection.execute_raw(schema_migrations_insert_sql(table, migration.name, migration_clock_ms(), true)));
        return true;
    });
}

Result<std::vector<std::string>> run_migrations_pg(postgres::PgConnection& connection, std::string_view table,
                                                   std::span<const Migration> migrations) {
    // Two sessions creating one table at once can collide in the catalogue; the lock prevents it.
    KESTRO_TRY(in_locked_transaction(connection, table, "bookkeeping table creation",
                                     [&]() -> Status { return connection.execute_raw(schema_migrations_create_sql(table, true)); }));
    auto versions = load_applied_versions_pg(connection, schema_migrations_select_sql(table, true));
    if (!versions) return fail(std::move(versions).error());
    // A duplicate name stops the run here, before any migration has been applied.
    auto sorted = sort_migrations(migrations);
    if (!sorted) return fail(std::move(sorted).error());
    std::vector<std::string> applied;
    for (const Migration* migration : *sorted) {
        // Example: two runs both find "0017_unique_key_namespace" missing. The second waits for
        // the lock, then sees the row and gets false, so only the first lists the name.
        if (versions->contains(std::string(migration->name))) continue;
        auto done = apply_migration_tx_pg(connection, *migration, table);
        // Migrations committed earlier in this run stay in place although their names are not
        // returned; the next run continues after them.
        if (!done) return fail(std::move(done).error());
        if (*done) applied.emplace_back(migration->name);
    }
    return applied;
}

}  // namespace kestro::sql
