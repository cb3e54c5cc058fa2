// Dead letters: retry, delete, listings, purge by task and the auto-retry candidates.
#include "core/storage/sql/store/dead_letters.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace kestro::sqlite {

// Passing *this selects the shared template for this store, so the steps of a retry live in
// sql_store and a change there reaches both databases.
Result<std::string> SqliteStorage::retry_dead(const std::string& dead_id, const Namespace& ns) {
    return sql_store::retry_dead(*this, dead_id, ns);
}

Result<bool> SqliteStorage::delete_dead(const std::string& dead_id, const Namespace& ns) {
    return sql_store::delete_dead(*this, dead_id, ns);
}

// Pages by offset: limit 50 with offset 100 asks for the third page. Entries added or removed
// between calls can shift later pages.
Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters(std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return sql_store::dead_letters(*this, limit, offset, ns);
}

// Continues from a cursor instead of counting rows, so changes on earlier pages do not shift this
// one. Without a cursor there is no position to continue from.
Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor, const Namespace& ns) {
    return sql_store::dead_letters_after(*this, limit, cursor, ns);
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_by_task(const std::string& task_name, std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return sql_store::dead_letters_by_task(*this, task_name, limit, offset, ns);
}

Result<std::uint64_t> SqliteStorage::purge_dead_by_task(const std::string& task_name, const Namespace& ns) {
    return sql_store::purge_dead_by_task(*this, task_name, ns);
}

// The cutoff, ceiling and limit are all integers, so arguments in the wrong order would still
// compile.
Result<std::vector<DeadJobEntry>> SqliteStorage::dlq_auto_retry_candidates(std::int64_t cutoff, std::int32_t ceiling, const Namespace& ns, const std::vector<std::string>& queues, std::int64_t limit) {
    return sql_store::dlq_auto_retry_candidates(*this, cutoff, ceiling, ns, queues, limit);
}

}  // namespace kestro::sqlite
