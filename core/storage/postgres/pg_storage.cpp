#include "core/storage/postgres/pg_storage.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/model/job_status.hpp"
#include "core/storage/postgres/claim_order_index.hpp"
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
        if (auto indexed = ensure_claim_order_index(**lease, schema_); !indexed)
            LOG_WARN(log::kStorage, "claim order index not created: {}", indexed.error().message());
    }
    auto archived = archive_old_jobs(std::numeric_limits<std::int64_t>::max());
    if (!archived) return std::unexpected(std::move(archived).error());
    report.archived_jobs = *archived;
    // A store opened on jobs that were never analysed (a fresh schema filled by a producer, an upgraded
    // database) plans its first dequeues with statistics; failing that is no failure of the migration.
    if (auto refreshed = refresh_statistics(); !refreshed)
        LOG_WARN(log::kStorage, "jobs table statistics not refreshed: {}", refreshed.error().message());
    return report;
}

bool jobs_statistics_stale(const JobsTableStatistics& s) {
    if (s.pages > 4 * std::max<std::int64_t>(s.analysed_pages, 0) + 64) return true;
    if (s.seconds_since_analysis && *s.seconds_since_analysis < 10) return false;
    if (!s.column_statistics) return s.pages > 0;
    return s.changed_rows > 2 * std::max<std::int64_t>(s.analysed_rows, 0) + 1000;
}

Result<bool> PostgresStorage::refresh_statistics() {
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    PgConnection& c = **lease;
    // Sizes from the file and the catalog, so a table just filled shows at once; the change count from
    // the statistics collector, which may lag by seconds.
    auto rows = c.query(raw(
        "SELECT pg_relation_size(c.oid) / current_setting('block_size')::int8, c.relpages::int8, "
        "greatest(c.reltuples, 0)::int8, pg_stat_get_mod_since_analyze(c.oid), "
        "EXISTS (SELECT 1 FROM pg_stats s WHERE s.schemaname = n.nspname AND s.tablename = c.relname), "
        "extract(epoch FROM now() - greatest(pg_stat_get_last_analyze_time(c.oid), "
        "pg_stat_get_last_autoanalyze_time(c.oid)))::int8 "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = 'jobs'::regclass"));
    if (!rows) return std::unexpected(std::move(rows).error());
    if (rows->empty() || rows->front().values.size() != 6) return fail(QueueError::Storage{"Record not found"});
    const auto& v = rows->front().values;
    auto int_at = [&](std::size_t i) -> std::optional<std::int64_t> {
        const auto* n = std::get_if<std::int64_t>(&v[i]);
        return n != nullptr ? std::optional(*n) : std::nullopt;
    };
    const JobsTableStatistics stats{.pages = int_at(0).value_or(0),
                                    .analysed_pages = int_at(1).value_or(0),
                                    .analysed_rows = int_at(2).value_or(0),
                                    .changed_rows = int_at(3).value_or(0),
                                    .column_statistics = int_at(4).value_or(0) != 0,
                                    .seconds_since_analysis = int_at(5)};
    if (!jobs_statistics_stale(stats)) return false;
    // A vacuum or another worker's analysis holds the table's lock a while: skip a turn rather than hold
    // up the caller (the scheduler's maintenance) for the session's lock_timeout.
    KESTRO_TRY(c.execute_raw("SET LOCAL lock_timeout = '500ms'; ANALYZE jobs"));
    LOG_DEBUG(log::kStorage, "analysed the jobs table ({} pages, {} when last analysed, {} rows changed since)",
              stats.pages, stats.analysed_pages, stats.changed_rows);
    return true;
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
