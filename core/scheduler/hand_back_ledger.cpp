/*
 * Remembers jobs given back for a cause their next take would repeat, so that a second return of
 * the same attempt is refused. Noting and forgetting share one map, its age queue and a flag, the
 * first two changed only under the mutex.
 */
#include "core/scheduler/hand_back_ledger.hpp"

#include <algorithm>

namespace kestro::scheduler {

bool note_given_back(HandBackLedger& ledger, const std::string& job_id, std::int32_t attempt, GivenBackFor why) {
    if (!repeats_with_its_take(why)) return false;
    std::lock_guard lock(ledger.mutex);
    auto [it, inserted] = ledger.entries.try_emplace(job_id, HandBackLedger::Entry{attempt, why});
    if (!inserted) {
        if (it->second.attempt == attempt && it->second.why == why) {
            // Settled by the caller, and kept so until its dispatch: a take held up again meanwhile keeps it too.
            it->second.kept = true;
            return true;
        }
        // Another attempt or cause starts afresh with kept unset, but the id keeps its old place
        // in the eviction order.
        it->second = HandBackLedger::Entry{attempt, why};
        return false;
    }
    ledger.order.push_back(job_id);
    ledger.any.store(true, std::memory_order_relaxed);
    // The 1025th id pushes out the oldest, from both containers so they hold the same ids.
    if (ledger.order.size() > kLedgerKept) {
        ledger.entries.erase(ledger.order.front());
        ledger.order.pop_front();
    }
    return false;
}

bool forget_given_back(HandBackLedger& ledger, const std::string& job_id, std::int32_t attempt) {
    if (!ledger.any.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(ledger.mutex);
    const auto it = ledger.entries.find(job_id);
    if (it == ledger.entries.end()) return false;
    // Read before the erase invalidates the iterator. The entry goes even when the attempts
    // differ, but the answer is then false.
    const bool kept = it->second.kept && it->second.attempt == attempt;
    ledger.entries.erase(it);
    std::erase(ledger.order, job_id);
    ledger.any.store(!ledger.entries.empty(), std::memory_order_relaxed);
    return kept;
}

}  // namespace kestro::scheduler
