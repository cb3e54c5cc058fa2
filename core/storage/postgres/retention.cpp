// Retention purges: the shared code of both SQL stores.
#include "core/storage/sql/store/retention.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

// On success the Result holds the count reported by the shared purge; on failure it holds an error
// and no count, so test it before reading the number.
Result<std::uint64_t> PostgresStorage::purge_completed(std::int64_t cutoff) {
    return sql_store::purge_completed(*this, cutoff);
}

Result<std::uint64_t> PostgresStorage::purge_dead(std::int64_t cutoff, const Namespace& ns) {
    return sql_store::purge_dead(*this, cutoff, ns);
}

Result<std::uint64_t> PostgresStorage::purge_job_errors(std::int64_t cutoff) {
    return sql_store::purge_job_errors(*this, cutoff);
}

Result<std::uint64_t> PostgresStorage::purge_metrics(std::int64_t cutoff) {
    return sql_store::purge_metrics(*this, cutoff);
}

Result<std::uint64_t> PostgresStorage::purge_task_logs(std::int64_t cutoff) {
    return sql_store::purge_task_logs(*this, cutoff);
}

// The cutoff may be absent here, unlike in purge_completed, and it is passed on as absent. Do not
// turn it into 0, which would be a real point in time.
Result<std::uint64_t> PostgresStorage::purge_completed_with_ttl(std::optional<std::int64_t> cutoff) {
    return sql_store::purge_completed_with_ttl(*this, cutoff);
}

Result<std::uint64_t> PostgresStorage::purge_dead_with_ttl(std::optional<std::int64_t> cutoff) {
    return sql_store::purge_dead_with_ttl(*this, cutoff);
}

// The caller supplies `now` along with the cutoffs, so this method reads no clock.
Result<RetentionCounts> PostgresStorage::retention_counts(const RetentionCutoffs& cutoffs, std::int64_t now) {
    return sql_store::retention_counts(*this, cutoffs, now);
}

}  // namespace kestro::postgres
