// Dequeue (Pending to Running, with expiry and prerequisites checked on the way) and execution claims:
// the shared code of both SQL stores, each queue's walk inside one transaction over candidate rows
// locked with FOR UPDATE SKIP LOCKED.
#include "core/storage/sql/store/claims.hpp"
#include "core/storage/sql/store/dequeue.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

// An empty optional means the call succeeded without a job to return; an error is reported
// separately through the Result.
Result<std::optional<Job>> PostgresStorage::dequeue(const std::vector<std::string>& queues, std::int64_t now,
                                                  const Namespace& ns,
                                                  const std::unordered_map<std::string, bool>& lifo,
                                                  const std::vector<std::string>& passed_over) {
    return sql_store::dequeue(*this, queues, now, ns, lifo, passed_over);
}

// Gets no owner, so a claim on the returned jobs needs a call of its own, such as
// claim_execution_batch. It also has no `passed_over` list, unlike dequeue and
// dequeue_claim_batch.
Result<std::vector<Job>> PostgresStorage::dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                      const Namespace& ns, std::uint64_t max,
                                                      const std::unordered_map<std::string, bool>& lifo) {
    return sql_store::dequeue_batch(*this, queues, now, ns, max, lifo);
}

// With `owner` passed in, taking the jobs and claiming them is a single call into the shared code,
// and the answer is a ClaimedBatch instead of plain jobs.
Result<ClaimedBatch> PostgresStorage::dequeue_claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                   const Namespace& ns, std::uint64_t max,
                                                   const std::unordered_map<std::string, bool>& lifo,
                                                   const std::string& owner, const std::vector<std::string>& passed_over) {
    return sql_store::dequeue_claim_batch(*this, queues, now, ns, max, lifo, owner, passed_over);
}

// Check whether the optional holds a value, not whether the number is nonzero: a stored 0 and an
// empty optional are different answers.
Result<std::optional<std::int64_t>> PostgresStorage::claim_execution(const std::string& job_id,
                                                                   const std::string& owner) {
    return sql_store::claim_execution(*this, job_id, owner);
}

// Takes the whole Job where claim_execution takes only its id, so the shared code has the fields
// the caller already read.
Result<std::optional<std::int64_t>> PostgresStorage::claim_taken(const Job& job, const std::string& owner) {
    return sql_store::claim_taken(*this, job, owner);
}

// An entry can be empty by itself, so a successful call does not prove that every id got a number.
// Look at the entries one by one.
Result<std::vector<std::optional<std::int64_t>>> PostgresStorage::claim_execution_batch(
    const std::vector<std::string>& job_ids, const std::string& owner) {
    return sql_store::claim_execution_batch(*this, job_ids, owner);
}

// Three strings stand in a row, and exchanging the old and new owner would still compile.
// `owner_stale_before` may be absent and is passed on as it came.
Result<std::optional<std::int64_t>> PostgresStorage::reclaim_execution(const std::string& job_id,
                                                                       const std::string& old_owner,
                                                                       const std::string& new_owner,
                                                                       std::optional<std::int64_t> owner_stale_before) {
    return sql_store::reclaim_execution(*this, job_id, old_owner, new_owner, owner_stale_before);
}

Status PostgresStorage::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
    return sql_store::clear_execution_claim(*this, job_id, ns);
}

Status PostgresStorage::reschedule_job(const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns) {
    return sql_store::reschedule_job(*this, job_id, scheduled_at, ns);
}

// Takes the caller's fence, which reschedule_job does not, and can answer false where
// reschedule_job has only success or an error.
Result<bool> PostgresStorage::hand_back_job(const std::string& job_id, std::int64_t scheduled_at, const EndingFence& fence,
                                  const Namespace& ns) {
    return sql_store::hand_back_job(*this, job_id, scheduled_at, fence, ns);
}

// One namespace serves the whole list. The answers are a std::vector<bool>, whose elements are
// packed bits, so they cannot be bound to a bool reference.
Result<std::vector<bool>> PostgresStorage::hand_back_jobs(const std::vector<JobHandBack>& jobs, const Namespace& ns) {
    return sql_store::hand_back_jobs(*this, jobs, ns);
}

}  // namespace kestro::postgres
