// The maintenance searches for Running jobs nobody will finish, and the purge of old claims: the
// shared code of both SQL stores.
#include "core/storage/sql/store/recovery.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace kestro::sqlite {

Result<std::vector<TimedOutJob>> SqliteStorage::timed_out_jobs(std::int64_t now, const Namespace& ns) {
    return sql_store::timed_out_jobs(*this, now, ns);
}

Result<std::vector<OrphanedJob>> SqliteStorage::orphaned_jobs(const std::vector<std::string>& live_owners,
                                                              const Namespace& ns) {
    return sql_store::orphaned_jobs(*this, live_owners, ns);
}

Result<std::vector<Job>> SqliteStorage::unclaimed_running_jobs(std::int64_t started_before, const Namespace& ns) {
    return sql_store::unclaimed_running_jobs(*this, started_before, ns);
}

Result<std::vector<HeldJob>> SqliteStorage::running_jobs_claimed_before(const std::string& owner,
                                                                        std::int64_t claimed_before, const Namespace& ns) {
    return sql_store::running_jobs_claimed_before(*this, owner, claimed_before, ns);
}

Result<std::uint64_t> SqliteStorage::purge_execution_claims(std::int64_t cutoff) {
    return sql_store::purge_execution_claims(*this, cutoff);
}

}  // namespace kestro::sqlite
