#pragma once
// The SQLite store: every storage operation over one database file. It holds only a shared handle on
// its connection pool; no job state lives in memory and no transaction outlives an operation.
// Operations are defined one group per file beside this one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/cursor.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/util/connection_pool.hpp"

namespace kestro::sqlite {

using Pool = ConnectionPool<SqliteConnection>;
using Lease = Pool::Lease;
using Namespace = std::optional<std::string>;

// How a transaction takes SQLite's write lock.
enum class TxKind : std::uint8_t { Deferred, Immediate, Exclusive };

// The four pragmas every pooled connection runs once, in this order, before it is first handed out.
Status apply_pragmas(SqliteConnection& connection);

// Runs `body` (returning Result<T>) inside one transaction on `c`. A connection already inside a
// transaction is refused. Commit on success; rollback on failure, keeping the body's error unless
// the rollback itself fails.
template <class F>
auto in_transaction(SqliteConnection& c, TxKind kind, F&& body) -> decltype(body()) {
    if (c.in_transaction()) return fail(QueueError::Storage{"cannot start a transaction within a transaction"});
    Status begun = kind == TxKind::Immediate   ? c.begin_immediate()
                   : kind == TxKind::Exclusive ? c.begin_exclusive()
                                               : c.begin();
    if (!begun) return std::unexpected(std::move(begun).error());
    auto result = body();
    if (!result) {
        if (Status rolled = c.rollback(); !rolled && c.in_transaction()) return std::unexpected(std::move(rolled).error());
        return result;
    }
    if (Status committed = c.commit(); !committed) {
        if (c.in_transaction()) (void)c.rollback();
        return std::unexpected(std::move(committed).error());
    }
    return result;
}

// A nested step inside an open transaction: a savepoint released on success and rolled back to on
// failure, so the enclosing body sees the step's error and the step leaves nothing behind.
template <class F>
auto in_savepoint(SqliteConnection& c, int depth, F&& body) -> decltype(body()) {
    const std::string name = "kestro_sp_" + std::to_string(depth);
    if (Status s = c.execute_batch("SAVEPOINT " + name); !s) return std::unexpected(std::move(s).error());
    auto result = body();
    if (!result) {
        Status back = c.execute_batch("ROLLBACK TO " + name + "; RELEASE " + name);
        if (!back && c.in_transaction()) return std::unexpected(std::move(back).error());
        return result;
    }
    if (Status s = c.execute_batch("RELEASE " + name); !s) return std::unexpected(std::move(s).error());
    return result;
}

class SqliteStorage {
public:
    // Opens the pool (all `max_size` connections, pragmas applied) and, with `auto_migrate`, applies
    // the missing migrations and archives finished jobs.
    static Result<std::shared_ptr<SqliteStorage>> open(const std::string& db_path, std::uint32_t max_size,
                                                       bool auto_migrate);
    // The same with pool settings of the caller's choosing (tests shorten the timeouts).
    static Result<std::shared_ptr<SqliteStorage>> open_with(const std::string& db_path, PoolOptions options,
                                                            bool auto_migrate);

    Result<Lease> checkout();

    // ---- frame -----------------------------------------------------------------------------------
    Result<MigrationReport> migrate();
    Result<bool> is_migrated();
    Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff_ms);

private:
    explicit SqliteStorage(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

    std::shared_ptr<Pool> pool_;
};

}  // namespace kestro::sqlite
