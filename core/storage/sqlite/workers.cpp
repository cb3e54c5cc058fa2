// The worker registry. Liveness is judged from the last heartbeat alone.
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/columns/workers.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {

// Keeps one row per worker id, written at registration and then changed by heartbeats and status
// updates. Listing returns the rows whatever their age, while reaping and the live query compare
// the last heartbeat with a cutoff time. Each operation borrows a connection through
// with_connection and keeps no state of its own between calls.
constexpr auto kSqlite = sql::Dialect::Sqlite;
// Applies to reap_dead_workers alone; live_workers takes its cutoff from the caller.
constexpr std::int64_t kDeadAfterMs = 30'000;

// Moves the strings out of the row, so the row must not be read afterwards.
WorkerRecord record_of(sql::WorkerRow&& r) {
    return WorkerRecord{std::move(r.worker_id), r.last_heartbeat,        std::move(r.queues),
                        std::move(r.status),    std::move(r.tags),       std::move(r.resources),
                        std::move(r.resource_health), r.threads,         r.started_at,
                        std::move(r.hostname),  r.pid,                   std::move(r.pool_type),
                        std::move(r.sdk),       std::move(r.sdk_version), std::move(r.registry_fingerprint)};
}

}  // namespace

Status SqliteStorage::register_worker(const WorkerRegistration& w) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        const std::int64_t now = now_ms();
        // The initializer is positional and must follow the field order of WorkerRow. The same
        // reading fills the last heartbeat and the start time, so a worker counts as alive from
        // registration, before its first heartbeat. Since the row is replaced, registering an id
        // again restarts both times and sets the status back to active.
        sql::WorkerRow row{w.worker_id, now,       w.queues,   "active",   w.tags,         w.resources,
                           w.resource_health, w.threads, now,  w.hostname, w.pid,          w.pool_type,
                           w.sdk,       w.sdk_version, w.registry_fingerprint};
        KESTRO_TRY(exec(c, sql::workers_replace_row_sql(kSqlite, row)));
        return {};
    });
}

Status SqliteStorage::worker_heartbeat(const std::string& worker_id, const std::optional<std::string>& resource_health) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        // The time comes from this process's clock at the moment of the call, the same source that
        // reap_dead_workers measures against.
        KESTRO_TRY(exec(c, sql::workers_update_heartbeat_sql(kSqlite, now_ms(), resource_health, worker_id)));
        return {};
    });
}

// Changes the status without refreshing the heartbeat, so a draining worker must keep sending
// heartbeats or it will be reaped.
Status SqliteStorage::set_worker_status(const std::string& worker_id, bool draining) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        KESTRO_TRY(exec(c, sql::workers_update_status_sql(kSqlite, draining ? "draining" : "active", worker_id)));
        return {};
    });
}

// Removes the row at once, with no age test, so a worker that stops in order need not wait to be
// reaped.
Status SqliteStorage::unregister_worker(const std::string& worker_id) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        KESTRO_TRY(exec(c, sql::workers_delete_sql(kSqlite, worker_id)));
        return {};
    });
}

Result<std::vector<WorkerRecord>> SqliteStorage::list_workers() {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<WorkerRecord>> {
        auto rows = query_as(c, sql::workers_all_select_sql(kSqlite), sql::read_worker_row);
        if (!rows) return error_of(std::move(rows).error());
        std::vector<WorkerRecord> out;
        for (auto& row : *rows) out.push_back(record_of(std::move(row)));
        return out;
    });
}

Result<std::vector<std::string>> SqliteStorage::reap_dead_workers() {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<std::string>> {
        // A point in time, not an age: at 100000 the cutoff is 70000. The subtraction saturates
        // instead of overflowing.
        const std::int64_t cutoff = saturating_sub(now_ms(), kDeadAfterMs);
        auto dead = query_as(c, sql::workers_stale_ids_select_sql(kSqlite, cutoff), sql::read_text_cell);
        if (!dead) return dead;
        // With nothing stale the delete is skipped, so it is never built from an empty id list.
        if (dead->empty()) return dead;
        // The age test is repeated so a worker that heartbeat in between stays.
        KESTRO_TRY(exec(c, sql::workers_delete_stale_sql(kSqlite, *dead, cutoff)));
        return dead;
    });
}

// Here cutoff is a heartbeat timestamp in milliseconds, not a duration; the caller subtracts its
// own tolerance from the current time.
Result<std::vector<std::string>> SqliteStorage::live_workers(std::int64_t cutoff) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::workers_live_ids_select_sql(kSqlite, cutoff), sql::read_text_cell);
    });
}

}  // namespace kestro::sqlite
