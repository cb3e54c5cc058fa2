#include "core/storage/postgres/pg_storage.hpp"

#include <openssl/ssl.h>

#include <limits>
#include <mutex>

#include "core/model/job_status.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/postgres/pg_transaction.hpp"
#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"

namespace kestro::postgres {

namespace {

// libpq may use TLS from several pool threads at once; the library is set up once per process
// before the first connection.
void init_tls_once() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

sql::Statement raw(std::string text) { return sql::Statement{std::move(text), {}, true}; }

}  // namespace

Result<std::shared_ptr<PostgresStorage>> PostgresStorage::open(const std::string& db_url, std::uint32_t pool_size,
                                                               const std::string& schema, bool auto_migrate) {
    PoolOptions options;
    options.max_size = pool_size;
    return open_with(db_url, options, schema, auto_migrate);
}

Result<std::shared_ptr<PostgresStorage>> PostgresStorage::open_with(const std::string& db_url, PoolOptions options,
                                                                    const std::string& schema, bool auto_migrate) {
    KESTRO_TRY(check_schema_name(schema));
    if (options.max_size == 0) return fail(QueueError::Config{"max_size must be positive"});
    // A string that cannot parse would only fail every connection attempt until the timeout.
    KESTRO_TRY(check_conninfo(db_url));
    init_tls_once();
    options.name = "postgres";
    PoolHooks<PgConnection> hooks{
        // The error text never holds the connection string's password (PgConnection::connect masks it).
        .connect = [db_url](auto deadline) { return PgConnection::connect(db_url, deadline); },
        // Run only after a failed call, an idle spell, or when the server sent something unasked: a test on
        // every checkout cost a round trip per operation.
        .is_valid = [](PgConnection& c) { return c.execute(raw("SELECT 1")).has_value(); },
        // A connection left inside a transaction, or cut off from the server, is replaced.
        .is_reusable = [](PgConnection& c) { return !c.in_transaction() && !c.is_broken(); },
        .is_suspect = [](PgConnection& c) { return c.last_call_failed(); },
        .looks_closed = [](PgConnection& c) { return c.has_unread_input(); },
    };
    auto pool = Pool::create(options, std::move(hooks));
    if (!pool) return std::unexpected(std::move(pool).error());
    auto store = std::shared_ptr<PostgresStorage>(new PostgresStorage(std::move(*pool), schema));
    if (auto_migrate) KESTRO_TRY(store->migrate());
    return store;
}

Result<Lease> PostgresStorage::checkout() {
    auto lease = pool_->checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    // The SET costs a round trip: a connection whose search path already names this schema skips it.
    if ((*lease)->schema_in_use() != schema_) KESTRO_TRY(set_search_path(**lease, schema_));
    return lease;
}

Result<MigrationReport> PostgresStorage::migrate() {
    MigrationReport report;
    {
        auto lease = checkout();
        if (!lease) return std::unexpected(std::move(lease).error());
        KESTRO_TRY(create_schema(**lease, schema_));
        auto applied = sql::run_migrations_pg(**lease, sql::kSchemaMigrationsTable, sql::job_migrations());
        if (!applied) return std::unexpected(std::move(applied).error());
        report.applied = std::move(*applied);
    }
    auto archived = archive_old_jobs(std::numeric_limits<std::int64_t>::max());
    if (!archived) return std::unexpected(std::move(archived).error());
    report.archived_jobs = *archived;
    return report;
}

Result<bool> PostgresStorage::is_migrated() {
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    auto rows = (*lease)->query(
        raw("SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = current_schema() "
            "AND table_name = 'schema_migrations'"));
    if (!rows) return std::unexpected(std::move(rows).error());
    if (rows->empty() || rows->front().values.empty()) return false;
    const auto* count = std::get_if<std::int64_t>(&rows->front().values.front());
    return count != nullptr && *count > 0;
}

Result<std::uint64_t> PostgresStorage::archive_old_jobs(std::int64_t cutoff_ms) {
    static constexpr JobStatus kFinished[] = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    PgConnection& c = **lease;
    return in_transaction(c, [&]() -> Result<std::uint64_t> {
        auto copied = c.execute(sql::archive_sweep_insert_raw_sql(sql::Dialect::Postgres, kFinished, cutoff_ms));
        if (!copied) return std::unexpected(std::move(copied).error());
        KESTRO_TRY(c.execute(sql::archive_sweep_delete_raw_sql(sql::Dialect::Postgres, kFinished, cutoff_ms)));
        return static_cast<std::uint64_t>(*copied);
    });
}

}  // namespace kestro::postgres
