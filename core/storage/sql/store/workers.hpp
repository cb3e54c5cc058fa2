#pragma once
// The worker registry. Liveness is judged from the last heartbeat alone. Shared by both SQL stores.

#include "core/storage/sql/columns/workers.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/lock_keys.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {

namespace workers_detail {

constexpr std::int64_t kDeadAfterMs = 30'000;

inline WorkerRecord record_of(sql::WorkerRow&& r) {
    return WorkerRecord{std::move(r.worker_id), r.last_heartbeat,        std::move(r.queues),
                        std::move(r.status),    std::move(r.tags),       std::move(r.resources),
                        std::move(r.resource_health), r.threads,         r.started_at,
                        std::move(r.hostname),  r.pid,                   std::move(r.pool_type),
                        std::move(r.sdk),       std::move(r.sdk_version), std::move(r.registry_fingerprint)};
}

}  // namespace workers_detail
using namespace workers_detail;

// PostgreSQL, inside the caller's transaction: holds `worker_id`'s registry entry until the commit.
// Registering a worker and taking over a claim of it by its heartbeat both take it, so a take-over that
// finds no entry cannot move the claim while the worker registers again and reads its claim as its own.
// (SQLite's write lock runs the two one after the other.)
template <class C>
Status lock_worker_entry(C& c, const std::string& worker_id) {
    if constexpr (is_pg<C>) {
        auto locked = c.query(sql::advisory_xact_lock_raw_sql_pg(worker_lock_key(worker_id)));
        if (!locked) return error_of(std::move(locked).error());
    }
    return {};
}

template <class Store>
Status register_worker(Store& store, const WorkerRegistration& w) {
    auto write = [&](auto& c) -> Status {
        const std::int64_t now = now_ms();
        sql::WorkerRow row{w.worker_id, now,       w.queues,   "active",   w.tags,         w.resources,
                           w.resource_health, w.threads, now,  w.hostname, w.pid,          w.pool_type,
                           w.sdk,       w.sdk_version, w.registry_fingerprint};
        KESTRO_TRY(exec(c, sql::workers_replace_row_sql(dialect_of(c), row)));
        return {};
    };
    if constexpr (is_pg<conn_of<Store>>) {
        return in_write(store, [&](auto& c) -> Status {
            KESTRO_TRY(lock_worker_entry(c, w.worker_id));
            return write(c);
        });
    } else {
        return with_conn(store, write);
    }
}

// A worker id is one live process: `worker` is written over the id's row only when that row is stale,
// or is the registration `replacing`, whose process the caller found gone. The row is read locked
// (PostgreSQL: the entry lock, as a take-over of the worker's claims takes it, and the row's own lock,
// which a stamp being written holds; SQLite: the write lock), so the test and the write are one step.
template <class Store>
Result<std::optional<WorkerRecord>> register_worker_unless_held(Store& store, const WorkerRegistration& w,
                                                                std::int64_t started_at, std::int64_t stale_before,
                                                                const std::optional<WorkerIdentity>& replacing) {
    return in_write(store, [&](auto& c) -> Result<std::optional<WorkerRecord>> {
        KESTRO_TRY(lock_worker_entry(c, w.worker_id));
        auto row = query_one(c, sql::workers_by_id_locked_select_sql(dialect_of(c), w.worker_id), sql::read_worker_row);
        if (!row) return error_of(std::move(row).error());
        if (*row) {
            WorkerRecord held = record_of(std::move(**row));
            const bool free = held.last_heartbeat < stale_before || (replacing && is_registration(held, *replacing));
            if (!free) return std::optional<WorkerRecord>(std::move(held));
        }
        sql::WorkerRow fresh{w.worker_id, now_ms(),   w.queues,   "active",   w.tags,         w.resources,
                             w.resource_health, w.threads, started_at, w.hostname, w.pid,       w.pool_type,
                             w.sdk,       w.sdk_version, w.registry_fingerprint};
        KESTRO_TRY(exec(c, sql::workers_replace_row_sql(dialect_of(c), fresh)));
        return std::optional<WorkerRecord>{};
    });
}

// One statement stamps the registration's own row; only when it finds none is the row read, to tell
// an id without a row from one another registration holds.
template <class Store>
Result<RegistrationStamp> stamp_worker_registration(Store& store, const WorkerIdentity& who, std::optional<bool> draining) {
    return with_writer(store, [&](auto& c) -> Result<RegistrationStamp> {
        std::optional<std::string> status;
        if (draining) status = *draining ? "draining" : "active";
        auto stamped = changed_any(c, sql::workers_update_registration_heartbeat_sql(
                                          dialect_of(c), now_ms(), std::move(status), who.worker_id, who.hostname,
                                          who.pid, who.started_at));
        if (!stamped) return error_of(std::move(stamped).error());
        if (*stamped) return RegistrationStamp{.stamped = true, .holder = std::nullopt};
        auto row = query_one(c, sql::workers_by_id_locked_select_sql(dialect_of(c), who.worker_id), sql::read_worker_row);
        if (!row) return error_of(std::move(row).error());
        RegistrationStamp out;
        if (*row) out.holder = record_of(std::move(**row));
        return out;
    });
}

template <class Store>
Result<bool> unregister_worker_registration(Store& store, const WorkerIdentity& who) {
    return with_writer(store, [&](auto& c) {
        return changed_any(c, sql::workers_delete_registration_sql(dialect_of(c), who.worker_id, who.hostname, who.pid,
                                                                   who.started_at));
    });
}

template <class Store>
Result<bool> worker_heartbeat(Store& store, const std::string& worker_id, const std::optional<std::string>& resource_health) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::workers_update_heartbeat_sql(dialect_of(c), now_ms(), resource_health, worker_id));
    });
}

template <class Store>
Status set_worker_status(Store& store, const std::string& worker_id, bool draining) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::workers_update_status_sql(dialect_of(c), draining ? "draining" : "active", worker_id)));
        return {};
    });
}

template <class Store>
Status unregister_worker(Store& store, const std::string& worker_id) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::workers_delete_sql(dialect_of(c), worker_id)));
        return {};
    });
}

template <class Store>
Result<std::vector<WorkerRecord>> list_workers(Store& store) {
    return with_conn(store, [&](auto& c) -> Result<std::vector<WorkerRecord>> {
        auto rows = query_as(c, sql::workers_all_select_sql(dialect_of(c)), sql::read_worker_row);
        if (!rows) return error_of(std::move(rows).error());
        std::vector<WorkerRecord> out;
        for (auto& row : *rows) out.push_back(record_of(std::move(row)));
        return out;
    });
}

template <class Store>
Result<std::vector<std::string>> reap_dead_workers(Store& store) {
    return with_conn(store, [&](auto& c) -> Result<std::vector<std::string>> {
        const std::int64_t cutoff = saturating_sub(now_ms(), kDeadAfterMs);
        auto dead = query_as(c, sql::workers_stale_ids_select_sql(dialect_of(c), cutoff), sql::read_text_cell);
        if (!dead) return dead;
        if (dead->empty()) return dead;
        // The age test is repeated so a worker that heartbeat in between stays.
        KESTRO_TRY(exec(c, sql::workers_delete_stale_sql(dialect_of(c), *dead, cutoff)));
        return dead;
    });
}

template <class Store>
Result<std::vector<std::string>> live_workers(Store& store, std::int64_t cutoff) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::workers_live_ids_select_sql(dialect_of(c), cutoff), sql::read_text_cell);
    });
}

}  // namespace kestro::sql_store
