// Operations the PostgreSQL store does not have yet: each refuses with an error that names it, so a
// caller learns what is missing instead of getting a wrong answer.
#include <fmt/format.h>

#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

namespace {
QueueError not_built(std::string_view operation) {
    return QueueError::Other{fmt::format("{} is not available on the PostgreSQL store yet", operation)};
}
}  // namespace

Status PostgresStorage::complete_job(const std::string&, std::optional<Bytes>, const EndingFence&, const Namespace&) { return fail(not_built("complete_job")); }
Result<std::vector<bool>> PostgresStorage::complete_batch(std::vector<BatchCompletion>, const Namespace&) { return fail(not_built("complete_batch")); }
Status PostgresStorage::retry_job(const std::string&, std::int64_t, const EndingFence&, const Namespace&) { return fail(not_built("retry_job")); }
Status PostgresStorage::mark_cancelled(const std::string&, const EndingFence&, const Namespace&) { return fail(not_built("mark_cancelled")); }
Status PostgresStorage::update_circuit_breaker(const std::string&, const BreakerChange&) { return fail(not_built("update_circuit_breaker")); }
Result<std::uint64_t> PostgresStorage::expire_pending_jobs(std::int64_t) { return fail(not_built("expire_pending_jobs")); }
Result<std::uint64_t> PostgresStorage::revoke_task(const std::string&, const Namespace&) { return fail(not_built("revoke_task")); }
Result<std::uint64_t> PostgresStorage::purge_queue(const std::string&, const Namespace&) { return fail(not_built("purge_queue")); }

}  // namespace kestro::postgres
