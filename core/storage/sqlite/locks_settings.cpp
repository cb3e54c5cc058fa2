// Distributed locks, token buckets and settings.
#include <algorithm>

#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/rate_limits.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {
constexpr auto kSqlite = sql::Dialect::Sqlite;
}

Result<bool> SqliteStorage::acquire_lock(const std::string& lock_name, const std::string& owner_id,
                                         std::int64_t ttl_ms) {
    const std::int64_t now = now_ms();
    // The read and the write form one exclusive transaction, so two callers can never both take it.
    return in_write(*this, TxKind::Exclusive, [&](SqliteConnection& c) -> Result<bool> {
        auto held = query_one(c, sql::distributed_locks_by_name_select_sql(kSqlite, lock_name),
                              sql::read_distributed_lock_row);
        if (!held) return error_of(std::move(held).error());
        if (*held && (*held)->expires_at > now) return false;
        DistributedLockRow row{lock_name, owner_id, now, saturating_add(now, ttl_ms)};
        KESTRO_TRY(exec(c, sql::distributed_locks_acquire_row_sql(kSqlite, row)));
        return true;
    });
}

Result<bool> SqliteStorage::extend_lock(const std::string& lock_name, const std::string& owner_id,
                                        std::int64_t ttl_ms) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        auto changed = exec(c, sql::distributed_locks_update_expires_at_sql(kSqlite, saturating_add(now_ms(), ttl_ms),
                                                                            lock_name, owner_id));
        if (!changed) return error_of(std::move(changed).error());
        return *changed > 0;
    });
}

Result<bool> SqliteStorage::release_lock(const std::string& lock_name, const std::string& owner_id) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        auto changed = exec(c, sql::distributed_locks_release_sql(kSqlite, lock_name, owner_id));
        if (!changed) return error_of(std::move(changed).error());
        return *changed > 0;
    });
}

Result<std::optional<LockInfo>> SqliteStorage::get_lock_info(const std::string& lock_name) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_one(c, sql::distributed_locks_by_name_select_sql(kSqlite, lock_name), sql::read_distributed_lock_row);
    });
}

Result<bool> SqliteStorage::acquire_rate_limit_token(const std::string& key, double max_tokens, double refill_rate) {
    const std::int64_t now = now_ms();
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<bool> {
        auto stored = query_one(c, sql::rate_limits_by_key_select_sql_sqlite(key), sql::read_rate_limit_row);
        if (!stored) return error_of(std::move(stored).error());
        RateLimitRow bucket = stored->value_or(RateLimitRow{key, max_tokens, max_tokens, refill_rate, now});
        const double elapsed = static_cast<double>(std::max<std::int64_t>(saturating_sub(now, bucket.last_refill), 0)) / 1000.0;
        // The refill follows the caller's current rate and capacity; the stored ones are written back.
        const double level = std::min(bucket.tokens + refill_rate * elapsed, max_tokens);
        const bool taken = level >= 1.0;
        bucket.tokens = taken ? level - 1.0 : level;
        bucket.last_refill = now;
        KESTRO_TRY(exec(c, sql::rate_limits_replace_row_sql(kSqlite, bucket)));
        return taken;
    });
}

Result<std::optional<std::string>> SqliteStorage::get_setting(const std::string& key) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::optional<std::string>> {
        auto row = query_one(c, sql::dashboard_settings_by_key_select_sql(kSqlite, key), sql::read_setting_row);
        if (!row) return error_of(std::move(row).error());
        if (!*row) return std::optional<std::string>{};
        return std::optional<std::string>(std::move((*row)->value));
    });
}

Status SqliteStorage::set_setting(const std::string& key, const std::string& value) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        KESTRO_TRY(exec(c, sql::dashboard_settings_upsert_row_sql(kSqlite, sql::SettingRow{key, value, now_ms()})));
        return {};
    });
}

Result<bool> SqliteStorage::set_setting_if(const std::string& key, const std::optional<std::string>& expected,
                                           const std::string& value) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        const std::int64_t now = now_ms();
        auto changed = expected
                           ? exec(c, sql::dashboard_settings_update_value_if_sql(kSqlite, value, now, key, *expected))
                           : exec(c, sql::dashboard_settings_insert_if_absent_sql(kSqlite, sql::SettingRow{key, value, now}));
        if (!changed) return error_of(std::move(changed).error());
        return *changed > 0;
    });
}

Result<bool> SqliteStorage::delete_setting(const std::string& key) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        auto changed = exec(c, sql::dashboard_settings_delete_sql(kSqlite, key));
        if (!changed) return error_of(std::move(changed).error());
        return *changed > 0;
    });
}

Result<std::unordered_map<std::string, std::string>> SqliteStorage::list_settings() {
    using Out = std::unordered_map<std::string, std::string>;
    return with_connection(*this, [&](SqliteConnection& c) -> Result<Out> {
        auto rows = query_as(c, sql::dashboard_settings_all_select_sql(kSqlite), sql::read_setting_row);
        if (!rows) return error_of(std::move(rows).error());
        Out out;
        for (auto& row : *rows) out[std::move(row.key)] = std::move(row.value);
        return out;
    });
}

}  // namespace kestro::sqlite
