#pragma once
// Settings, distributed locks, token buckets and queue pause marks on both SQL stores. A lock is taken
// by one conditional upsert on both; a bucket is read under a row lock on PostgreSQL (SQLite's write
// lock already covers it) and written back whole (REPLACE on SQLite, an upsert on PostgreSQL).
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/rate_limits.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/store/lock_keys.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {

template <class Store>
Result<bool> acquire_lock(Store& store, const std::string& lock_name, const std::string& owner_id,
                          std::int64_t ttl_ms) {
    const std::int64_t now = now_ms();
    return with_conn(store, [&](auto& c) -> Result<bool> {
        auto rows = c.query(
            sql::distributed_locks_take_raw_sql(dialect_of(c), lock_name, owner_id, now, saturating_add(now, ttl_ms)));
        if (!rows) return error_of(std::move(rows).error());
        return !rows->empty();
    });
}

template <class Store>
Result<bool> extend_lock(Store& store, const std::string& lock_name, const std::string& owner_id,
                         std::int64_t ttl_ms) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::distributed_locks_update_expires_at_sql(
                                  dialect_of(c), saturating_add(now_ms(), ttl_ms), lock_name, owner_id));
    });
}

template <class Store>
Result<bool> release_lock(Store& store, const std::string& lock_name, const std::string& owner_id) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::distributed_locks_release_sql(dialect_of(c), lock_name, owner_id));
    });
}

template <class Store>
Result<std::optional<LockInfo>> get_lock_info(Store& store, const std::string& lock_name) {
    return with_conn(store, [&](auto& c) {
        return query_one(c, sql::distributed_locks_by_name_select_sql(dialect_of(c), lock_name),
                         sql::read_distributed_lock_row);
    });
}

template <class Store>
Result<std::uint64_t> reap_expired_locks(Store& store, std::int64_t now) {
    return with_conn(store, [&](auto& c) -> Result<std::uint64_t> {
        auto n = exec(c, sql::distributed_locks_delete_expired_sql(dialect_of(c), now));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    });
}

template <class Store>
Result<bool> acquire_rate_limit_token(Store& store, const std::string& key, double max_tokens, double refill_rate) {
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) -> Result<bool> {
        using C = std::remove_cvref_t<decltype(c)>;
        Result<std::optional<RateLimitRow>> stored = std::optional<RateLimitRow>{};
        if constexpr (is_pg<C>) {
            // Created full when missing, then locked: concurrent takers of one key queue on the row.
            KESTRO_TRY(exec(c, sql::rate_limits_create_raw_sql_pg(key, max_tokens, refill_rate, now)));
            stored = query_one(c, sql::rate_limits_for_update_raw_sql_pg(key), sql::read_rate_limit_row);
            if (stored && !*stored) return error_of(QueueError::Storage{"Record not found"});
        } else {
            stored = query_one(c, sql::rate_limits_by_key_select_sql_sqlite(key), sql::read_rate_limit_row);
        }
        if (!stored) return error_of(std::move(stored).error());
        RateLimitRow bucket = stored->value_or(RateLimitRow{key, max_tokens, max_tokens, refill_rate, now});
        const double elapsed =
            static_cast<double>(std::max<std::int64_t>(saturating_sub(now, bucket.last_refill), 0)) / 1000.0;
        // The refill follows the caller's current rate and capacity; the stored ones are written back.
        const double level = std::min(bucket.tokens + refill_rate * elapsed, max_tokens);
        const bool taken = level >= 1.0;
        bucket.tokens = taken ? level - 1.0 : level;
        bucket.last_refill = now;
        KESTRO_TRY(exec(c, sql::rate_limits_replace_row_sql(dialect_of(c), bucket)));
        return taken;
    });
}

// Gives back one token taken for a job that went back to the queue unstarted: the bucket is refilled to
// now at its stored rate and capacity, then gains one token, capped at the capacity. A missing bucket is
// not created (false); a full one gains nothing (false). PostgreSQL locks the row as the take does, so
// takers and givers of one key queue on it.
template <class Store>
Result<bool> return_rate_limit_token(Store& store, const std::string& key) {
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) -> Result<bool> {
        using C = std::remove_cvref_t<decltype(c)>;
        auto stored = is_pg<C> ? query_one(c, sql::rate_limits_for_update_raw_sql_pg(key), sql::read_rate_limit_row)
                               : query_one(c, sql::rate_limits_by_key_select_sql_sqlite(key), sql::read_rate_limit_row);
        if (!stored) return error_of(std::move(stored).error());
        if (!*stored) return false;
        RateLimitRow bucket = std::move(**stored);
        const double elapsed =
            static_cast<double>(std::max<std::int64_t>(saturating_sub(now, bucket.last_refill), 0)) / 1000.0;
        const double level = std::min(bucket.tokens + bucket.refill_rate * elapsed, bucket.max_tokens);
        const bool gained = level < bucket.max_tokens;
        bucket.tokens = std::min(level + 1.0, bucket.max_tokens);
        bucket.last_refill = now;
        KESTRO_TRY(exec(c, sql::rate_limits_replace_row_sql(dialect_of(c), bucket)));
        return gained;
    });
}

template <class Store>
Result<std::optional<std::string>> get_setting(Store& store, const std::string& key) {
    return with_conn(store, [&](auto& c) -> Result<std::optional<std::string>> {
        auto row = query_one(c, sql::dashboard_settings_by_key_select_sql(dialect_of(c), key), sql::read_setting_row);
        if (!row) return error_of(std::move(row).error());
        if (!*row) return std::optional<std::string>{};
        return std::optional<std::string>(std::move((*row)->value));
    });
}

template <class Store>
Status set_setting(Store& store, const std::string& key, const std::string& value) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::dashboard_settings_upsert_row_sql(dialect_of(c), sql::SettingRow{key, value, now_ms()})));
        return {};
    });
}

template <class Store>
Result<bool> set_setting_if(Store& store, const std::string& key, const std::optional<std::string>& expected,
                            const std::string& value) {
    return with_conn(store, [&](auto& c) -> Result<bool> {
        const std::int64_t now = now_ms();
        const auto d = dialect_of(c);
        return expected ? changed_any(c, sql::dashboard_settings_update_value_if_sql(d, value, now, key, *expected))
                        : changed_any(c, sql::dashboard_settings_insert_if_absent_sql(d, sql::SettingRow{key, value, now}));
    });
}

template <class Store>
Result<bool> delete_setting(Store& store, const std::string& key) {
    return with_conn(store, [&](auto& c) { return changed_any(c, sql::dashboard_settings_delete_sql(dialect_of(c), key)); });
}

template <class Store>
Result<std::unordered_map<std::string, std::string>> list_settings(Store& store) {
    using Out = std::unordered_map<std::string, std::string>;
    return with_conn(store, [&](auto& c) -> Result<Out> {
        auto rows = query_as(c, sql::dashboard_settings_all_select_sql(dialect_of(c)), sql::read_setting_row);
        if (!rows) return error_of(std::move(rows).error());
        Out out;
        for (auto& row : *rows) out[std::move(row.key)] = std::move(row.value);
        return out;
    });
}

// Queue pause marks. The SQLite store still has its own copy of these three (beside its breakers).
template <class Store>
Status pause_queue(Store& store, const std::string& queue) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::queue_state_replace_row_sql(dialect_of(c), sql::QueueStateRow{queue, true, now_ms()})));
        return {};
    });
}

template <class Store>
Status resume_queue(Store& store, const std::string& queue) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::queue_state_delete_sql(dialect_of(c), queue)));
        return {};
    });
}

template <class Store>
Result<std::vector<std::string>> list_paused_queues(Store& store) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::queue_state_paused_queues_select_sql(dialect_of(c)), sql::read_text_cell);
    });
}

}  // namespace kestro::sql_store

namespace kestro::sql_store {

// Circuit-breaker records, loaded and stored whole. The SQLite store still has its own copy.
template <class Store>
Result<std::optional<CircuitBreakerState>> get_circuit_breaker(Store& store, const std::string& task_name) {
    return with_conn(store, [&](auto& c) {
        return query_one(c, sql::circuit_breakers_by_task_select_sql(dialect_of(c), task_name),
                         sql::read_circuit_breaker_row);
    });
}

template <class Store>
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(Store& store) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::circuit_breakers_all_select_sql(dialect_of(c)), sql::read_circuit_breaker_row);
    });
}

template <class Store>
Status save_circuit_breaker(Store& store, const CircuitBreakerState& state) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::circuit_breakers_replace_row_sql(dialect_of(c), state)));
        return {};
    });
}

// One change of a task's breaker record: read, changed by `change` and written back in one
// transaction, so concurrent failures of the same task are all counted. SQLite's write lock covers
// it; PostgreSQL serialises the changes of one task on a transaction-scoped advisory lock, which also
// holds while the record does not exist yet (a row lock would have nothing to lock).
template <class Store>
Status update_circuit_breaker(Store& store, const std::string& task_name, const BreakerChange& change) {
    return in_write(store, [&](auto& c) -> Status {
        if constexpr (is_pg<std::remove_cvref_t<decltype(c)>>) {
            auto locked = c.query(sql::advisory_xact_lock_raw_sql_pg(breaker_lock_key(task_name)));
            if (!locked) return error_of(std::move(locked).error());
        }
        auto record = query_one(c, sql::circuit_breakers_by_task_select_sql(dialect_of(c), task_name),
                                sql::read_circuit_breaker_row);
        if (!record) return error_of(std::move(record).error());
        if (!change(*record) || !*record) return {};
        KESTRO_TRY(exec(c, sql::circuit_breakers_replace_row_sql(dialect_of(c), **record)));
        return {};
    });
}

}  // namespace kestro::sql_store
