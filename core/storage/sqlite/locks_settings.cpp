// Distributed locks, token buckets and settings.
#include "core/storage/sql/store/coordination.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

// Forwards locks, rate-limit tokens and settings to the sql_store functions, with this storage as
// the first argument. Nothing is cached or checked here, so values such as a zero ttl_ms reach the
// shared code unchanged. The yes or no of a call travels inside the Result, apart from a failure.
Result<bool> SqliteStorage::acquire_lock(const std::string& lock_name, const std::string& owner_id,
                                         std::int64_t ttl_ms) {
    return sql_store::acquire_lock(*this, lock_name, owner_id, ttl_ms);
}

Result<bool> SqliteStorage::extend_lock(const std::string& lock_name, const std::string& owner_id,
                                        std::int64_t ttl_ms) {
    return sql_store::extend_lock(*this, lock_name, owner_id, ttl_ms);
}

Result<bool> SqliteStorage::release_lock(const std::string& lock_name, const std::string& owner_id) {
    return sql_store::release_lock(*this, lock_name, owner_id);
}

Result<std::optional<LockInfo>> SqliteStorage::get_lock_info(const std::string& lock_name) {
    return sql_store::get_lock_info(*this, lock_name);
}

Result<bool> SqliteStorage::acquire_rate_limit_token(const std::string& key, double max_tokens, double refill_rate) {
    return sql_store::acquire_rate_limit_token(*this, key, max_tokens, refill_rate);
}

Result<bool> SqliteStorage::return_rate_limit_token(const std::string& key) {
    return sql_store::return_rate_limit_token(*this, key);
}

// An empty optional and an empty string are different answers, so test the optional before using
// the text.
Result<std::optional<std::string>> SqliteStorage::get_setting(const std::string& key) {
    return sql_store::get_setting(*this, key);
}

Status SqliteStorage::set_setting(const std::string& key, const std::string& value) {
    return sql_store::set_setting(*this, key, value);
}

// The expected value is optional too, which lets a caller pass "no value" as something other than
// an empty string. Both expected and value are handed over in a single call, not as a get followed
// by a set.
Result<bool> SqliteStorage::set_setting_if(const std::string& key, const std::optional<std::string>& expected,
                                           const std::string& value) {
    return sql_store::set_setting_if(*this, key, expected, value);
}

Result<bool> SqliteStorage::delete_setting(const std::string& key) { return sql_store::delete_setting(*this, key); }

Result<std::unordered_map<std::string, std::string>> SqliteStorage::list_settings() {
    return sql_store::list_settings(*this);
}

}  // namespace kestro::sqlite
