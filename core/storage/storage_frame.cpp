// Opening a store, migrating it and asking about its schema.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace kestro {

// Opens one of three backends and wraps it in the Backend variant that later calls dispatch on. A
// failed open is returned as its error before any Storage is built, so a Storage made here starts
// with an opened store. The schema query and the archive sweep then forward to that store.
Result<Storage> Storage::open_sqlite(const std::string& db_path, std::uint32_t max_size, bool auto_migrate) {
    auto store = sqlite::SqliteStorage::open(db_path, max_size, auto_migrate);
    if (!store) return std::unexpected(std::move(store).error());
    return Storage(Backend{std::move(*store)});
}

Result<Storage> Storage::open_postgres(const std::string& db_url, std::uint32_t pool_size, const std::string& schema,
                                       bool auto_migrate) {
    auto store = postgres::PostgresStorage::open(db_url, pool_size, schema, auto_migrate);
    if (!store) return std::unexpected(std::move(store).error());
    return Storage(Backend{std::move(*store)});
}

// Unlike the other two openers it takes no auto_migrate flag, and it fixes the second argument, so
// a caller can vary only the URL.
Result<Storage> Storage::open_redis(const std::string& url) {
    auto store = redis::RedisStorage::open(url, "kestro:");
    if (!store) return std::unexpected(std::move(store).error());
    return Storage(Backend{std::move(*store)});
}

Result<bool> Storage::is_migrated() {
    return visit([](auto& s) { return s.is_migrated(); });
}

Result<std::uint64_t> Storage::archive_old_jobs(std::int64_t cutoff_ms) {
    return visit([&](auto& s) { return s.archive_old_jobs(cutoff_ms); });
}

}  // namespace kestro
