#pragma once
// Where the worker notes each job it gives back to the store uncounted, and why. A job goes back
// uncounted only for a cause that passes (the store answers again, a slot of its kind frees, the stop
// ends the worker) or is judged: a cause the job brings with it (its take, slowed by its own payload,
// on a store or a machine that stays as slow) would send it round again at its own place, holding up
// the jobs behind it. The ledger remembers the jobs that went back for such a cause, so that the same
// attempt meeting it a second time in this worker is kept and settled instead of going back again, and
// tells its dispatch that it was kept so (its claim to be read then, its time limit counted from there).
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestro::scheduler {

// Why a job went back to the store uncounted.
enum class GivenBackFor {
    Stop,             // the worker's stop was asked while it was being taken or waited for a body
    HeldUpInTake,     // the worker's heartbeat lapsed during its take: the others may have found it dead
    StoreAway,        // its claim or an earlier hand-back failed in the store (away, refusing)
    CheckOutlasted,   // its start check's store calls carried it past its deadline
    Undelivered,      // its prefork child never took in its frame
    Outwaited,        // it waited for a slot or permit of its kind past what its time allows (or behind one)
    Recovered,        // the worker's own reap found it taken and held by no dispatch
};

// Whether a second give-back of the same attempt for `why` could only repeat: the cause is the job's take,
// which the next take of it repeats.
constexpr bool repeats_with_its_take(GivenBackFor why) { return why == GivenBackFor::HeldUpInTake; }

struct HandBackLedger {
    struct Entry {
        std::int32_t attempt = 0;
        GivenBackFor why = GivenBackFor::Stop;
        bool kept = false;  // met the cause again and kept under its claim, until its dispatch
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::deque<std::string> order;  // oldest first; the same ids as entries
    std::atomic<bool> any{false};   // entries is not empty: a dispatch looks no further otherwise
};

// The most jobs the ledger remembers: those of causes a take repeats, each until its next dispatch here.
inline constexpr std::size_t kLedgerKept = 1024;

// Notes that the job's attempt `attempt` goes back for `why`. True when that attempt went back for the
// same cause of its own before (repeats_with_its_take): it must not go back again, and the caller keeps it
// (noted as kept, until its dispatch). Causes that pass are not remembered.
bool note_given_back(HandBackLedger& ledger, const std::string& job_id, std::int32_t attempt, GivenBackFor why);
// The job's attempt `attempt` is dispatched: what it went back for before is behind it. True when that
// attempt was kept under its claim (note_given_back said so): the dispatch reads the claim, and the time
// its takes were held up is not the job's.
bool forget_given_back(HandBackLedger& ledger, const std::string& job_id, std::int32_t attempt);

}  // namespace kestro::scheduler
