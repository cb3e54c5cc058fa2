// Dead letters: retry, delete, listings, purge by task and the auto-retry candidates.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/sql/store/dead_letters.hpp"
#include "core/storage/sql/store/endings.hpp"

namespace kestro::postgres {

// A success carries a string and has no false case of its own, whereas delete_dead can answer
// false without an error.
Result<std::string> PostgresStorage::retry_dead(const std::string& dead_id, const Namespace& ns) {
    return sql_store::retry_dead(*this, dead_id, ns);
}

Result<bool> PostgresStorage::delete_dead(const std::string& dead_id, const Namespace& ns) {
    return sql_store::delete_dead(*this, dead_id, ns);
}

// Offset paging counts rows from the start on each call. If an entry of the first 50 is deleted
// before the page at offset 50 is read, the later ones move up and one is skipped.
Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters(std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return sql_store::dead_letters(*this, limit, offset, ns);
}

// The position is a cursor instead of a row count, and it may be absent.
Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor, const Namespace& ns) {
    return sql_store::dead_letters_after(*this, limit, cursor, ns);
}

Result<std::vector<DeadJobEntry>> PostgresStorage::dead_letters_by_task(const std::string& task_name, std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return sql_store::dead_letters_by_task(*this, task_name, limit, offset, ns);
}

Result<std::uint64_t> PostgresStorage::purge_dead_by_task(const std::string& task_name, const Namespace& ns) {
    return sql_store::purge_dead_by_task(*this, task_name, ns);
}

// `cutoff` and `limit` have the same type, so mixing them up compiles; `limit` comes last here,
// not first as in the listings above.
Result<std::vector<DeadJobEntry>> PostgresStorage::dlq_auto_retry_candidates(std::int64_t cutoff, std::int32_t ceiling, const Namespace& ns, const std::vector<std::string>& queues, std::int64_t limit) {
    return sql_store::dlq_auto_retry_candidates(*this, cutoff, ceiling, ns, queues, limit);
}

// A free function, so the store comes in by reference. `fence` may be absent here, while
// complete_job and retry_job require one.
Status move_to_dead_letter_pg(PostgresStorage& store, const Job& job, const std::string& error,
                              const std::optional<std::string>& marker, bool shed,
                              const std::optional<EndingFence>& fence) {
    return sql_store::move_to_dead_letter(store, job, error, marker, shed, fence);
}

}  // namespace kestro::postgres
