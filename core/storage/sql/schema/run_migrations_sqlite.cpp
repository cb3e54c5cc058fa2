/*
 * Runs the migration procedure on SQLite. run_migrations_sqlite creates the bookkeeping table,
 * reads the recorded names and calls apply_migration_tx_sqlite for each missing migration; that
 * opens the transaction, lets apply_body do the work and then commits or rolls back. Statements
 * pass through execute_migration_statement_sqlite, which can turn one expected failure into
 * success. This works because SQLite keeps a transaction usable after such a failed statement,
 * whereas PostgreSQL would abort it.
 */
#include <fmt/format.h>

#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/util/log.hpp"

namespace kestro::sql {

namespace {

// The phrases are parts of SQLite's own messages, such as "duplicate column name: notes", so the
// match depends on that wording.
std::string_view tolerated_phrase(MigrationTolerance tolerance) {
    switch (tolerance) {
        case MigrationTolerance::DuplicateColumn: return "duplicate column";
        case MigrationTolerance::NoSuchColumn: return "no such column";
        case MigrationTolerance::None: break;
    }
    // An empty view stands for no tolerance, and the caller must test for it before searching.
    return {};
}

Result<bool> is_recorded(sqlite::SqliteConnection& connection, std::string_view table, std::string_view name) {
    const Statement check{fmt::format("SELECT 1 FROM {} WHERE {} = ?", quote_identifier(table), quote_identifier("version")),
                          {Bind{BindType::Text, std::string(name)}}};
    auto rows = connection.query(check);
    if (!rows) return fail(std::move(rows).error());
    return !rows->empty();
}

// The statements of one migration and its bookkeeping row, inside the open transaction.
Result<bool> apply_body(sqlite::SqliteConnection& connection, const Migration& migration, std::string_view table) {
    // Must run inside the open transaction: another run may have recorded this migration after the
    // names were loaded.
    auto recorded = is_recorded(connection, table, migration.name);
    if (!recorded) return fail(std::move(recorded).error());
    if (*recorded) return false;
    for (const MigrationStatement& statement : migration.up(false))
        KESTRO_TRY(execute_migration_statement_sqlite(connection, statement.sql, statement.tolerance));
    // Written last and in the same transaction, so a migration that fails halfway leaves neither
    // its changes nor its row, and the next run tries it again.
    KESTRO_TRY(connection.execute_batch(schema_migrations_insert_sql(table, migration.name, migration_clock_ms(), false)));
    return true;
}

}  // namespace

Status execute_migration_statement_sqlite(sqlite::SqliteConnection& connection, std::string_view sql,
                                          MigrationTolerance tolerance) {
    auto done = connection.execute_batch(sql);
    if (done) return {};
    const std::string_view phrase = tolerated_phrase(tolerance);
    // The test for an empty phrase is essential: find with an empty string matches at position 0,
    // so without it every failure of a statement with no tolerance would count as success.
    if (!phrase.empty() && done.error().message().find(phrase) != std::string::npos) return {};
    return done;
}

Result<std::set<std::string>> load_applied_versions_sqlite(sqlite::SqliteConnection& connection,
                                                           std::string_view select_sql) {
    auto rows = connection.query(Statement{std::string(select_sql), {}, false});
    if (!rows) return fail(std::move(rows).error());
    std::set<std::string> versions;
    for (const Row& row : *rows) {
        // Reading a value of another type with std::get would throw, so a version that is not text
        // ends the run with an error instead.
        if (row.values.empty() || !std::holds_alternative<std::string>(row.values[0]))
            return fail(QueueError::Storage{"bookkeeping table holds a version that is not text"});
        versions.insert(std::get<std::string>(row.values[0]));
    }
    return versions;
}

Result<bool> apply_migration_tx_sqlite(sqlite::SqliteConnection& connection, const Migration& migration,
                                       std::string_view table) {
    // Taking the write lock up front serialises concurrent runs: the check for the bookkeeping row
    // and the migration's statements see no other writer in between.
    KESTRO_TRY(connection.begin_immediate());
    auto applied = apply_body(connection, migration, table);
    if (!applied) {
        // SQLite rolls back by itself on some errors, such as a full disk, and a second rollback
        // would then fail. The caller gets the error of the migration, not that of the rollback.
        if (connection.in_transaction()) {
            if (auto rolled_back = connection.rollback(); !rolled_back)
                LOG_WARN(log::kStorage, "rollback of migration {} failed: {}", migration.name,
                         rolled_back.error().message());
        }
        return applied;
    }
    if (auto committed = connection.commit(); !committed) {
        // A commit can fail with the database busy and leave the transaction open. Without this
        // rollback the connection would keep the write lock and the next BEGIN would fail.
        if (connection.in_transaction()) {
            if (auto rolled_back = connection.rollback(); !rolled_back)
                LOG_WARN(log::kStorage, "rollback of migration {} after a failed commit failed: {}", migration.name,
                         rolled_back.error().message());
        }
        return fail(std::move(committed).error());
    }
    // Holds true when the migration was applied and false when it was already recorded; in the
    // second case the commit above had nothing to write.
    return applied;
}

Result<std::vector<std::string>> run_migrations_sqlite(sqlite::SqliteConnection& connection, std::string_view table,
                                                       std::span<const Migration> migrations) {
    // SQLite cannot nest BEGIN. Checking first means that nothing, not even the bookkeeping table,
    // is created inside the caller's transaction.
    if (connection.in_transaction())
        return fail(QueueError::Storage{"Cannot perform this operation while a transaction is open"});
    KESTRO_TRY(execute_migration_statement_sqlite(connection, schema_migrations_create_sql(table, false),
                                                  MigrationTolerance::None));
    auto versions = load_applied_versions_sqlite(connection, schema_migrations_select_sql(table, false));
    if (!versions) return fail(std::move(versions).error());
    // Sorting comes after the bookkeeping table is created, so a duplicate name can leave that
    // table behind empty, but no migration has run.
    auto sorted = sort_migrations(migrations);
    if (!sorted) return fail(std::move(sorted).error());
    std::vector<std::string> applied;
    for (const Migration* migration : *sorted) {
        if (versions->contains(std::string(migration->name))) continue;
        auto done = apply_migration_tx_sqlite(connection, *migration, table);
        if (!done) return fail(std::move(done).error());
        // Names skipped because another run recorded them meanwhile are left out, so the result
        // may be shorter than the list of names found missing at the start.
        if (*done) applied.emplace_back(migration->name);
    }
    return applied;
}

}  // namespace kestro::sql
