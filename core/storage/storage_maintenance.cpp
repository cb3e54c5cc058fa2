// Facade: dead letters, maintenance sweeps and retention purges.
#include <limits>

#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace kestro {

// Passes dead-letter handling, recovery sweeps and retention purges to the active backend. The
// caller supplies every time and cutoff; no clock is read here, so several sweeps can share one
// moment. Three methods do more than forward: dlq_auto_retry_candidates narrows its retry ceiling,
// while index_stray_pending and refresh_statistics check at compile time whether the store
// supports the work and otherwise return a neutral answer.
Result<std::string> Storage::retry_dead(const std::string& dead_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.retry_dead(dead_id, ns); });
}

Result<bool> Storage::delete_dead(const std::string& dead_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.delete_dead(dead_id, ns); });
}

Result<std::vector<DeadJobEntry>> Storage::dead_letters(std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return visit([&](auto& s) { return s.dead_letters(limit, offset, ns); });
}

// Pages by position in the listing and not by a row count, so entries removed between two pages do
// not shift the rest. With dead_letters, reading 10 entries, deleting 3 of them and then asking
// for offset 10 would skip 3 unread ones. The cursor is optional because the first page has none
// to continue from.
Result<std::vector<DeadJobEntry>> Storage::dead_letters_after(std::int64_t limit,
                                                              const std::optional<KeysetCursor>& cursor,
                                                              const Namespace& ns) {
    return visit([&](auto& s) { return s.dead_letters_after(limit, cursor, ns); });
}

Result<std::vector<DeadJobEntry>> Storage::dead_letters_by_task(const std::string& task_name, std::int64_t limit,
                                                                std::int64_t offset, const Namespace& ns) {
    return visit([&](auto& s) { return s.dead_letters_by_task(task_name, limit, offset, ns); });
}

Result<std::uint64_t> Storage::purge_dead_by_task(const std::string& task_name, const Namespace& ns) {
    return visit([&](auto& s) { return s.purge_dead_by_task(task_name, ns); });
}

// The clamp is done on the unsigned value before the cast. A ceiling of 3 stays 3, and
// 4,294,967,295 becomes 2,147,483,647; casting that second value directly would give -1, a ceiling
// below any real retry count.
Result<std::vector<DeadJobEntry>> Storage::dlq_auto_retry_candidates(std::int64_t cutoff, std::uint32_t max_retries,
                                                                     const Namespace& ns,
                                                                     const std::vector<std::string>& queues,
                                                                     std::int64_t limit) {
    // The stored count is a signed 32-bit number; a larger ceiling admits every entry.
    const auto ceiling = static_cast<std::int32_t>(
        std::min<std::uint32_t>(max_retries, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    return visit([&](auto& s) { return s.dlq_auto_retry_candidates(cutoff, ceiling, ns, queues, limit); });
}

Result<std::uint64_t> Storage::expire_pending_jobs(std::int64_t now) {
    return visit([&](auto& s) { return s.expire_pending_jobs(now); });
}

Result<std::uint64_t> Storage::revoke_task(const std::string& task_name, const Namespace& ns) {
    return visit([&](auto& s) { return s.revoke_task(task_name, ns); });
}

Result<std::uint64_t> Storage::purge_queue(const std::string& queue, const Namespace& ns) {
    return visit([&](auto& s) { return s.purge_queue(queue, ns); });
}

Result<std::vector<TimedOutJob>> Storage::timed_out_jobs(std::int64_t now, const Namespace& ns) {
    return visit([&](auto& s) { return s.timed_out_jobs(now, ns); });
}

// The list of live owners is a snapshot taken by the caller. A worker that registers after it was
// taken is not in it, so the list should be read shortly before this call.
Result<std::vector<OrphanedJob>> Storage::orphaned_jobs(const std::vector<std::string>& live_owners, std::int64_t,
                                                        const Namespace& ns) {
    return visit([&](auto& s) { return s.orphaned_jobs(live_owners, ns); });
}

// Dequeue and claim can be separate calls, so a healthy job may be running for a moment without a
// claim. A started_before set somewhat in the past keeps such fresh jobs out of the result.
Result<std::vector<Job>> Storage::unclaimed_running_jobs(std::int64_t started_before, const Namespace& ns) {
    return visit([&](auto& s) { return s.unclaimed_running_jobs(started_before, ns); });
}

Result<std::vector<HeldJob>> Storage::running_jobs_claimed_before(const std::string& owner,
                                                                  std::int64_t claimed_before, const Namespace& ns) {
    return visit([&](auto& s) { return s.running_jobs_claimed_before(owner, claimed_before, ns); });
}

Result<std::uint64_t> Storage::reap_expired_locks(std::int64_t now) {
    return visit([&](auto& s) { return s.reap_expired_locks(now); });
}

// A store without this operation reports 0 entries indexed, not an error, so a maintenance loop
// can call it on any backend.
Result<std::uint64_t> Storage::index_stray_pending(const std::vector<std::string>& queues, const Namespace& ns) {
    return visit([&](auto& s) -> Result<std::uint64_t> {
        // The discarded branch is not instantiated for a store that lacks the member; with an
        // ordinary if, the call would fail to compile for that store.
        if constexpr (requires { s.index_stray_pending(queues, ns); }) return s.index_stray_pending(queues, ns);
        else return std::uint64_t{0};
    });
}

// False is also the answer of a store with no such operation, so it must not be read as a failure;
// failures arrive as the error of the Result.
Result<bool> Storage::refresh_statistics() {
    return visit([](auto& s) -> Result<bool> {
        if constexpr (requires { s.refresh_statistics(); }) return s.refresh_statistics();
        else return false;
    });
}

Result<std::uint64_t> Storage::purge_execution_claims(std::int64_t cutoff) {
    return visit([&](auto& s) { return s.purge_execution_claims(cutoff); });
}

// Takes no Namespace, unlike purge_dead, so a caller cannot narrow this purge to one. The same
// holds for the purges of claims, job errors, metrics and task logs.
Result<std::uint64_t> Storage::purge_completed(std::int64_t cutoff) {
    return visit([&](auto& s) { return s.purge_completed(cutoff); });
}

Result<std::uint64_t> Storage::purge_dead(std::int64_t cutoff, const Namespace& ns) {
    return visit([&](auto& s) { return s.purge_dead(cutoff, ns); });
}

Result<std::uint64_t> Storage::purge_job_errors(std::int64_t cutoff) {
    return visit([&](auto& s) { return s.purge_job_errors(cutoff); });
}

Result<std::uint64_t> Storage::purge_metrics(std::int64_t cutoff) {
    return visit([&](auto& s) { return s.purge_metrics(cutoff); });
}

Result<std::uint64_t> Storage::purge_task_logs(std::int64_t cutoff) {
    return visit([&](auto& s) { return s.purge_task_logs(cutoff); });
}

// An absent cutoff is handed on as absent. Replacing it with 0 would turn "no cutoff" into a real
// point in time. purge_dead_with_ttl treats its cutoff the same way.
Result<std::uint64_t> Storage::purge_completed_with_ttl(std::optional<std::int64_t> cutoff) {
    return visit([&](auto& s) { return s.purge_completed_with_ttl(cutoff); });
}

Result<std::uint64_t> Storage::purge_dead_with_ttl(std::optional<std::int64_t> cutoff) {
    return visit([&](auto& s) { return s.purge_dead_with_ttl(cutoff); });
}

// All cutoffs go down together with a single now, so the counts can be taken against the same
// moment. Separate calls with their own times could disagree about entries close to a limit.
Result<RetentionCounts> Storage::retention_counts(const RetentionCutoffs& cutoffs, std::int64_t now) {
    return visit([&](auto& s) { return s.retention_counts(cutoffs, now); });
}

}  // namespace kestro
