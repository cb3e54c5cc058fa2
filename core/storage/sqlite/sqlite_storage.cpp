#include "core/storage/sqlite/sqlite_storage.hpp"

#include <sqlite3.h>

#include <limits>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/storage/sql/schema/schema_render.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/util/log.hpp"

namespace kestro::sqlite {

namespace {

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
};

sql::Statement raw(std::string text) { return sql::Statement{std::move(text), {}, true}; }

// The take's index (see jobs_claim_select_by_namespace_sql_sqlite). SQLite reads `namespace IS NULL` as
// an equality, so the one index serves the jobs of no namespace too, in the same order.
constexpr sql::IndexColumn kNamespaceDequeueColumns[] = {{"namespace"}, {"queue"},        {"status"},
                                                         {"priority", true}, {"scheduled_at"}, {"id"}};
constexpr sql::IndexDef kNamespaceDequeueIndex{sql::kJobsNamespaceDequeueIndex, "jobs", kNamespaceDequeueColumns};

}  // namespace

Status apply_pragmas(SqliteConnection& connection) {
    for (const char* pragma : kPragmas) KESTRO_TRY(connection.execute_batch(pragma));
    // The busy_timeout pragma put SQLite's own wait in place; the connection's (the same 5 s, but ending at the
    // thread's CallBound) goes back.
    connection.own_busy_wait();
    return {};
}

Result<std::shared_ptr<SqliteStorage>> SqliteStorage::open(const std::string& db_path, std::uint32_t max_size,
                                                           bool auto_migrate) {
    PoolOptions options;
    options.max_size = max_size;
    return open_with(db_path, options, auto_migrate);
}

Result<std::shared_ptr<SqliteStorage>> SqliteStorage::open_with(const std::string& db_path, PoolOptions options,
                                                                bool auto_migrate) {
    // One gate for all connections of this store: its writers queue in this process in the order they
    // came, and only the head of the line competes for SQLite's lock.
    auto gate = std::make_shared<WriteGate>();
    auto checkpoints = std::make_shared<Checkpointer::Signal>();
    PoolHooks<SqliteConnection> hooks{
        .connect = [db_path, gate, checkpoints](auto) -> ConnectResult<SqliteConnection> {
            // A file that cannot be opened (its folder missing, no permission) or is not a database
            // stays so however long the pool waits; a database another connection holds locked does not.
            auto connection = SqliteConnection::open(db_path, gate);
            if (!connection) return connect_failed(std::move(connection).error(), true);
            if (Status s = apply_pragmas(*connection); !s)
                return connect_failed(std::move(s).error(), !is_busy_code(connection->last_error_code()));
            Checkpointer::watch(connection->handle(), *checkpoints);
            return std::move(*connection);
        },
        // Kept prepared on each connection; run only after an error or a long idle time.
        .is_valid = [](SqliteConnection& c) { return c.execute(sql::Statement{"SELECT 1", {}, true}).has_value(); },
        // A connection still inside a transaction (a rollback that failed) is never handed out again.
        .is_reusable = [](SqliteConnection& c) { return !c.in_transaction(); },
        .is_suspect = [](SqliteConnection& c) { return c.last_error_code() != 0; },
    };
    options.reserve_one = true;  // the writer connection
    options.name = "sqlite";
    auto pool = Pool::create(options, std::move(hooks));
    if (!pool) return std::unexpected(std::move(pool).error());
    auto checkpoint = [weak = std::weak_ptr<Pool>(*pool)] {
        auto pool = weak.lock();
        if (!pool) return;
        auto lease = pool->try_checkout();
        if (!lease) return;
        const int rc =
            sqlite3_wal_checkpoint_v2((*lease)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // Busy: another checkpoint (of this or another process) is running; the next wake tries again.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) LOG_WARN(log::kStorage, "checkpoint failed: {}", sqlite3_errstr(rc));
    };
    auto store = std::shared_ptr<SqliteStorage>(new SqliteStorage(
        std::move(*pool), std::make_unique<Checkpointer>(std::move(checkpoint), std::move(checkpoints))));
    if (auto_migrate) KESTRO_TRY(store->migrate());
    else KESTRO_TRY(store->find_namespace_dequeue_index());
    return store;
}

Result<Lease> SqliteStorage::checkout() { return pool_->checkout(); }

Status SqliteStorage::find_namespace_dequeue_index() {
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    auto rows = (*lease)->query(sql::Statement{"SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                                               {sql::text(std::string(sql::kJobsNamespaceDequeueIndex))}});
    if (!rows) return std::unexpected(std::move(rows).error());
    namespace_dequeue_index_.store(!rows->empty(), std::memory_order_relaxed);
    return {};
}

std::vector<WriteSharing::Turn*> WriteSharing::close() {
    std::lock_guard lock(mutex);
    open = false;
    leader = {};
    return std::exchange(handed, {});
}

std::vector<bool> WriteSharing::run_each(SqliteConnection& c, const std::vector<Turn*>& turns) {
    std::vector<bool> kept(turns.size(), false);
    for (std::size_t i = 0; i < turns.size(); ++i) {
        Turn* turn = turns[i];
        // An error SQLite answers with a rollback of its own ends the transaction under every body.
        if (!c.in_transaction()) {
            turn->fail(QueueError::Storage{"cannot commit - no transaction is active"});
            continue;
        }
        // A failed body leaves nothing behind, as its own transaction would have.
        if (Status s = c.execute_batch("SAVEPOINT kestro_shared"); !s) {
            turn->fail(std::move(s).error());
            continue;
        }
        if (!turn->run(c)) {
            (void)c.execute_batch("ROLLBACK TO kestro_shared; RELEASE kestro_shared");
            continue;
        }
        if (Status released = c.execute_batch("RELEASE kestro_shared"); !released) {
            (void)c.execute_batch("ROLLBACK TO kestro_shared; RELEASE kestro_shared");
            turn->fail(std::move(released).error());
            continue;
        }
        kept[i] = true;
    }
    return kept;
}

void WriteSharing::finish(const std::vector<Turn*>& turns, const std::vector<bool>& kept, const QueueError* error) {
    if (turns.empty()) return;
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (error && kept[i]) turns[i]->fail(*error);
        turns[i]->done = true;
    }
    finished.notify_all();
}

Result<WriterLease> SqliteStorage::checkout_writer() {
    // Nested, the inner writer would wait in line behind its own outer one until its deadline.
    if (writer_line_->holder.load() == std::this_thread::get_id()) {
        LOG_ERROR(log::kStorage, "a write was started inside another write of the same store on one thread");
        return fail(QueueError::Storage{"cannot start a transaction within a transaction"});
    }
    using Clock = WriteGate::Clock;
    const auto budget = std::chrono::milliseconds(SqliteConnection::kBusyTimeoutMs);
    const auto start = Clock::now();
    if (!writer_line_->turn.acquire_until(start + budget)) return fail(busy_error());
    writer_line_->holder.store(std::this_thread::get_id());
    const auto in_line = Clock::now() - start;
    auto lease = pool_->checkout_reserved();
    if (!lease) {
        writer_line_->holder.store(std::thread::id{});
        writer_line_->turn.release();
        return std::unexpected(std::move(lease).error());
    }
    // A wait for the connection itself (a reader borrowed it) is the pool's checkout wait, not a wait
    // for the write lock: only the time in line counts against the busy timeout.
    (*lease)->set_write_deadline(Clock::now() + (budget - in_line));
    return WriterLease(writer_line_, std::move(*lease));
}

Result<MigrationReport> SqliteStorage::migrate() {
    MigrationReport report;
    {
        auto lease = checkout();
        if (!lease) return std::unexpected(std::move(lease).error());
        auto applied = sql::run_migrations_sqlite(**lease, sql::kSchemaMigrationsTable, sql::job_migrations());
        if (!applied) return std::unexpected(std::move(applied).error());
        report.applied = std::move(*applied);
    }
    // Only a file an earlier version wrote holds ended jobs in `jobs` (an ending moves its job to the archive),
    // so they are looked for with a read first: the sweep's write waits for the file's write lock, which another
    // process may hold for seconds (a big result's write), and an open with nothing to move must not fail on it.
    auto leftover = holds_ended_jobs();
    if (!leftover) return std::unexpected(std::move(leftover).error());
    if (*leftover) {
        auto archived = archive_old_jobs(std::numeric_limits<std::int64_t>::max());
        if (!archived) return std::unexpected(std::move(archived).error());
        report.archived_jobs = *archived;
    }
    // After the archive: a store whose jobs have all finished has an empty jobs table now.
    if (Status placed = place_namespace_dequeue_index(); !placed)
        LOG_WARN(log::kStorage, "{} not created: {}", sql::kJobsNamespaceDequeueIndex, placed.error().message());
    KESTRO_TRY(find_namespace_dequeue_index());
    return report;
}

std::string SqliteStorage::namespace_dequeue_index_sql() { return sql::render_create_index(kNamespaceDequeueIndex); }

// Not one of the migrations, and built only on an empty jobs table. CREATE INDEX holds the file's write
// lock while it reads every job, which on a file an earlier version filled is seconds to a minute a
// million jobs: every other process's write (that version's producers still running in an upgrade
// among them) would fail after its busy time. An empty table is the one case known to be quick on any
// machine, and telling it costs one row read. Elsewhere the takes read as they did before the index,
// and the log says how to build it.
Status SqliteStorage::place_namespace_dequeue_index() {
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    SqliteConnection& c = **lease;
    const char* file = sqlite3_db_filename(c.handle(), "main");
    const std::string path = file != nullptr && *file != '\0' ? file : "the database";
    const std::string create = namespace_dequeue_index_sql();
    auto present = c.query(sql::Statement{"SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                                          {sql::text(std::string(sql::kJobsNamespaceDequeueIndex))}});
    if (!present) return std::unexpected(std::move(present).error());
    if (!present->empty()) {
        LOG_DEBUG(log::kStorage, "{} found in {}", sql::kJobsNamespaceDequeueIndex, path);
        return {};
    }
    const sql::Statement any_job = raw("SELECT 1 FROM jobs LIMIT 1");
    auto seen = c.query(any_job);
    if (!seen) return std::unexpected(std::move(seen).error());
    bool built = false;
    // Checked again under the write lock, so that no job written in between makes the build long.
    if (seen->empty()) {
        auto made = in_transaction(c, TxKind::Immediate, [&]() -> Result<bool> {
            auto rows = c.query(any_job);
            if (!rows) return std::unexpected(std::move(rows).error());
            if (!rows->empty()) return false;
            KESTRO_TRY(c.execute_batch(create));
            return true;
        });
        if (!made) return std::unexpected(std::move(made).error());
        built = *made;
    }
    if (built) {
        LOG_INFO(log::kStorage, "{} built in {} (its jobs table was empty)", sql::kJobsNamespaceDequeueIndex, path);
        return {};
    }
    LOG_WARN(log::kStorage,
             "{} left out of {}: its jobs table holds jobs, and building the index holds the file's write lock "
             "while it reads them all (seconds to a minute a million jobs), failing other processes' writes. "
             "Takes read without it, as before it existed. To build it, run `{};` on the file (sqlite3 {}) "
             "while no other process writes to it, or let the jobs table empty: the next open then builds it",
             sql::kJobsNamespaceDequeueIndex, path, create, path);
    return {};
}

Result<bool> SqliteStorage::is_migrated() {
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    auto rows = (*lease)->query(
        raw("SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
    if (!rows) return std::unexpected(std::move(rows).error());
    if (rows->empty()) return false;
    const auto* count = std::get_if<std::int64_t>(&rows->front().values.at(0));
    return count != nullptr && *count > 0;
}

namespace {

constexpr JobStatus kEndedStatuses[] = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};

}  // namespace

Result<bool> SqliteStorage::holds_ended_jobs() {
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    const std::string ended = sql::status_code_list(kEndedStatuses);
    auto rows = (*lease)->query(
        raw(fmt::format("SELECT 1 FROM jobs WHERE status IN ({}) AND completed_at IS NOT NULL LIMIT 1", ended)));
    if (!rows) return std::unexpected(std::move(rows).error());
    return !rows->empty();
}

Result<std::uint64_t> SqliteStorage::archive_old_jobs(std::int64_t cutoff_ms) {
    auto lease = checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    SqliteConnection& c = **lease;
    return in_transaction(c, TxKind::Deferred, [&]() -> Result<std::uint64_t> {
        auto copied = c.execute(sql::archive_sweep_insert_raw_sql(sql::Dialect::Sqlite, kEndedStatuses, cutoff_ms));
        if (!copied) return std::unexpected(std::move(copied).error());
        KESTRO_TRY(c.execute(sql::archive_sweep_delete_raw_sql(sql::Dialect::Sqlite, kEndedStatuses, cutoff_ms)));
        return static_cast<std::uint64_t>(*copied);
    });
}

}  // namespace kestro::sqlite
