// Operations the PostgreSQL store does not have yet: each refuses with an error that names it, so a
// caller learns what is missing instead of getting a wrong answer.
#include <fmt/format.h>

#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

namespace {
// Builds the message for the methods below: not_built("dequeue") gives "dequeue is not available
// on the PostgreSQL store yet". The name is typed by hand at each call, so a renamed method needs
// its string changed too.
QueueError not_built(std::string_view operation) {
    return QueueError::Other{fmt::format("{} is not available on the PostgreSQL store yet", operation)};
}
}  // namespace

// The parameters have no names because nothing reads them, and no SQL is run. An error is used
// because an empty optional would look like a normal answer without a job.
Result<std::optional<Job>> PostgresStorage::dequeue(const std::vector<std::string>&, std::int64_t, const Namespace&, const std::unordered_map<std::string, bool>&) { return fail(not_built("dequeue")); }
Result<std::vector<Job>> PostgresStorage::dequeue_batch(const std::vector<std::string>&, std::int64_t, const Namespace&, std::uint64_t, const std::unordered_map<std::string, bool>&) { return fail(not_built("dequeue_batch")); }
Result<std::optional<std::int64_t>> PostgresStorage::claim_execution(const std::string&, const std::string&) { return fail(not_built("claim_execution")); }
// The whole call fails with one error, so there are no entries per id to inspect.
Result<std::vector<std::optional<std::int64_t>>> PostgresStorage::claim_execution_batch(const std::vector<std::string>&, const std::string&) { return fail(not_built("claim_execution_batch")); }
Result<std::optional<std::int64_t>> PostgresStorage::reclaim_execution(const std::string&, const std::string&, const std::string&) { return fail(not_built("reclaim_execution")); }
Status PostgresStorage::clear_execution_claim(const std::string&, const Namespace&) { return fail(not_built("clear_execution_claim")); }
Status PostgresStorage::reschedule_job(const std::string&, std::int64_t, const Namespace&) { return fail(not_built("reschedule_job")); }
// An empty list would tell the caller that there are no such jobs; the error keeps the two cases
// apart.
Result<std::vector<Job>> PostgresStorage::unclaimed_running_jobs(std::int64_t, const Namespace&) { return fail(not_built("unclaimed_running_jobs")); }
Result<std::vector<Job>> PostgresStorage::running_jobs_claimed_before(const std::string&, std::int64_t, const Namespace&) { return fail(not_built("running_jobs_claimed_before")); }
Result<std::vector<Job>> PostgresStorage::timed_out_jobs(std::int64_t, const Namespace&) { return fail(not_built("timed_out_jobs")); }
Result<std::vector<OrphanedJob>> PostgresStorage::orphaned_jobs(const std::vector<std::string>&, const Namespace&) { return fail(not_built("orphaned_jobs")); }
// Returning 0 here would read as a purge that found nothing to remove.
Result<std::uint64_t> PostgresStorage::purge_execution_claims(std::int64_t) { return fail(not_built("purge_execution_claims")); }

}  // namespace kestro::postgres
