// Dequeue (Pending to Running, with expiry and prerequisites checked on the way) and execution claims:
// the shared code of both SQL stores, each queue's walk inside one immediate transaction.
#include "core/storage/sql/store/claims.hpp"
#include "core/storage/sql/store/dequeue.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace kestro::sqlite {

// Holds a small table of queue heads to skip for a while, and hands the store's dequeue and claim
// calls to the sql_store functions with this storage as the first argument. In the table, missed()
// sets a countdown for one queue and namespace, and worth_trying() spends it one call at a time.
// Both go through the same key and the same mutex. Queue "mail" without a namespace gives "mail",
// a NUL and "0", while an empty namespace ends in "1", so the two count down separately.
std::string HeadReadHints::key(const std::string& queue, const std::optional<std::string>& ns) {
    // A namespace cannot hold a NUL; the flag keeps "no namespace" apart from an empty one.
    return queue + '\0' + (ns ? "1" + *ns : "0");
}

// Asking has a side effect: each false answer uses up one skip. With a countdown of 3 the next
// three calls return false, the third also erases the entry, and the fourth returns true.
bool HeadReadHints::worth_trying(const std::string& queue, const std::optional<std::string>& ns) {
    // Lookup, decrement and erase stay under one lock, since another thread's erase or insert
    // could invalidate the iterator in between.
    std::lock_guard lock(mutex_);
    auto it = skip_.find(key(queue, ns));
    if (it == skip_.end()) return true;
    // The last skip still answers false; erasing here keeps spent countdowns from piling up in the
    // map.
    if (--it->second <= 0) skip_.erase(it);
    return false;
}

void HeadReadHints::missed(const std::string& queue, const std::optional<std::string>& ns) {
    std::lock_guard lock(mutex_);
    // Assigned, not added, so a second miss during a countdown restarts it at the full length.
    skip_[key(queue, ns)] = kSkipAfterMiss;
}

// The Result carries a failure, and the optional inside it can be empty without one, so callers
// have to test both.
Result<std::optional<Job>> SqliteStorage::dequeue(const std::vector<std::string>& queues, std::int64_t now,
                                                  const Namespace& ns,
                                                  const std::unordered_map<std::string, bool>& lifo,
                                                  const std::vector<std::string>& passed_over) {
    return sql_store::dequeue(*this, queues, now, ns, lifo, passed_over);
}

Result<std::vector<Job>> SqliteStorage::dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                      const Namespace& ns, std::uint64_t max,
                                                      const std::unordered_map<std::string, bool>& lifo) {
    return sql_store::dequeue_batch(*this, queues, now, ns, max, lifo);
}

Result<ClaimedBatch> SqliteStorage::dequeue_claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                   const Namespace& ns, std::uint64_t max,
                                                   const std::unordered_map<std::string, bool>& lifo,
                                                   const std::string& owner, const std::vector<std::string>& passed_over) {
    return sql_store::dequeue_claim_batch(*this, queues, now, ns, max, lifo, owner, passed_over);
}

Result<std::optional<std::int64_t>> SqliteStorage::claim_execution(const std::string& job_id,
                                                                   const std::string& owner) {
    return sql_store::claim_execution(*this, job_id, owner);
}

Result<std::optional<std::int64_t>> SqliteStorage::claim_taken(const Job& job, const std::string& owner) {
    return sql_store::claim_taken(*this, job, owner);
}

Result<std::vector<std::optional<std::int64_t>>> SqliteStorage::claim_execution_batch(
    const std::vector<std::string>& job_ids, const std::string& owner) {
    return sql_store::claim_execution_batch(*this, job_ids, owner);
}

Result<std::optional<std::int64_t>> SqliteStorage::reclaim_execution(const std::string& job_id,
                                                                     const std::string& old_owner,
                                                                     const std::string& new_owner,
                                                                     std::optional<std::int64_t> owner_stale_before) {
    return sql_store::reclaim_execution(*this, job_id, old_owner, new_owner, owner_stale_before);
}

Status SqliteStorage::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
    return sql_store::clear_execution_claim(*this, job_id, ns);
}

Status SqliteStorage::reschedule_job(const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns) {
    return sql_store::reschedule_job(*this, job_id, scheduled_at, ns);
}

// Unlike reschedule_job, this passes an EndingFence along and returns a bool, so a caller has an
// answer to read besides success or failure.
Result<bool> SqliteStorage::hand_back_job(const std::string& job_id, std::int64_t scheduled_at, const EndingFence& fence,
                                  const Namespace& ns) {
    return sql_store::hand_back_job(*this, job_id, scheduled_at, fence, ns);
}

Result<std::vector<bool>> SqliteStorage::hand_back_jobs(const std::vector<JobHandBack>& jobs, const Namespace& ns) {
    return sql_store::hand_back_jobs(*this, jobs, ns);
}

}  // namespace kestro::sqlite
