// Retention purges: the shared code of both SQL stores.
#include "core/storage/sql/store/retention.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

// Forwards each purge of old records to the shared SQL retention code and returns its count or its
// error unchanged. The purges and the count pass the store itself, whereas the deletion of
// archived jobs by id works on the caller's connection and so belongs to any transaction open
// there.
Result<std::uint64_t> SqliteStorage::delete_archived_jobs(SqliteConnection& c, const std::vector<std::string>& ids,
                                                          bool with_history) {
    return sql_store::delete_archived_jobs(c, ids, with_history);
}

Result<std::uint64_t> SqliteStorage::purge_completed(std::int64_t cutoff) {
    return sql_store::purge_completed(*this, cutoff);
}

Result<std::uint64_t> SqliteStorage::purge_dead(std::int64_t cutoff, const Namespace& ns) {
    return sql_store::purge_dead(*this, cutoff, ns);
}

Result<std::uint64_t> SqliteStorage::purge_job_errors(std::int64_t cutoff) {
    return sql_store::purge_job_errors(*this, cutoff);
}

Result<std::uint64_t> SqliteStorage::purge_metrics(std::int64_t cutoff) {
    return sql_store::purge_metrics(*this, cutoff);
}

Result<std::uint64_t> SqliteStorage::purge_task_logs(std::int64_t cutoff) {
    return sql_store::purge_task_logs(*this, cutoff);
}

// The cutoff is optional here, unlike in the plain purge of completed jobs, and an empty one is
// passed on as it is, not replaced by a default.
Result<std::uint64_t> SqliteStorage::purge_completed_with_ttl(std::optional<std::int64_t> cutoff) {
    return sql_store::purge_completed_with_ttl(*this, cutoff);
}

Result<std::uint64_t> SqliteStorage::purge_dead_with_ttl(std::optional<std::int64_t> cutoff) {
    return sql_store::purge_dead_with_ttl(*this, cutoff);
}

// The caller supplies `now`, so no clock is read here.
Result<RetentionCounts> SqliteStorage::retention_counts(const RetentionCutoffs& cutoffs, std::int64_t now) {
    return sql_store::retention_counts(*this, cutoffs, now);
}

}  // namespace kestro::sqlite
