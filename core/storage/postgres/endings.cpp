// Job endings: completion (single and batch), retry, cancellation by request, and the bulk endings.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/sql/store/endings.hpp"

namespace kestro::postgres {

// `result` is taken by value and moved on, so a caller that moves its bytes in avoids a copy. An
// absent result and an empty one stay distinct.
Status PostgresStorage::complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                                     const Namespace& ns) {
    return sql_store::complete_job(*this, job_id, std::move(result), fence, ns);
}

// Calls the same shared function as complete_batch_reading_breakers, but leaves out the pointer
// that receives the breakers.
Result<std::vector<bool>> PostgresStorage::complete_batch(std::vector<BatchCompletion> completions,
                                                          const Namespace& ns) {
    return sql_store::complete_batch(*this, std::move(completions), ns);
}

Result<CompletedBatch> PostgresStorage::complete_batch_reading_breakers(std::vector<BatchCompletion> completions,
                                                                        const Namespace& ns) {
    CompletedBatch out;
    // `out` has to exist before this call, because the shared code gets a pointer to its
    // `breakers` along with the completions.
    auto done = sql_store::complete_batch(*this, std::move(completions), ns, &out.breakers);
    // On failure the local `out` is dropped with anything already put in its `breakers`, so the
    // caller sees only the error.
    if (!done) return std::unexpected(std::move(done).error());
    out.completed = std::move(*done);
    return out;
}

// `retry_at` is passed on as given; no delay is worked out here.
Status PostgresStorage::retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence,
                                  const Namespace& ns) {
    return sql_store::retry_job(*this, job_id, retry_at, fence, ns);
}

Status PostgresStorage::mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    return sql_store::mark_cancelled(*this, job_id, fence, ns);
}

// Takes no namespace, unlike revoke_task and purge_queue.
Result<std::uint64_t> PostgresStorage::expire_pending_jobs(std::int64_t now) {
    return sql_store::expire_pending_jobs(*this, now);
}

Result<std::uint64_t> PostgresStorage::revoke_task(const std::string& task_name, const Namespace& ns) {
    return sql_store::revoke_task(*this, task_name, ns);
}

Result<std::uint64_t> PostgresStorage::purge_queue(const std::string& queue, const Namespace& ns) {
    return sql_store::purge_queue(*this, queue, ns);
}

}  // namespace kestro::postgres
