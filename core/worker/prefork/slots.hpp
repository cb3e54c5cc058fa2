#pragma once
// Per-child tables of a prefork pool, shared by the pool task, the reader threads, the cancel router
// and the watchdog. Each operation takes one slot's lock for its own duration; none holds two.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/job.hpp"

namespace kestro::worker::prefork {

using Instant = std::chrono::steady_clock::time_point;

// The job a child is running.
struct SlotAssignment {
    std::string job_id;
    std::string task_name;
    Instant dispatched_at;
    std::optional<Instant> deadline;  // none when timeout_ms < 1 or the sum overflows
    std::int64_t timeout_ms = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::optional<std::uint64_t> epoch;  // the claim epoch of this dispatch, when the lease map has it
    std::optional<std::int64_t> claimed_at;  // Unix ms of the claim, so the start can be checked again
    // The job as dispatched, its payload left out: what goes back to the store when its child never took
    // it in.
    std::shared_ptr<const Job> job;
    // Where its frames begin and end in the input stream of the child generation they were written for
    // (bytes from the child's start). A child that dies having taken in any byte of them dies under the job,
    // which counts; one that took in none never had it, and neither had one the pool killed for not taking
    // them in: the job goes back uncounted. Its start event is raised once the child took in the last byte.
    std::uint64_t generation = 0;
    std::uint64_t frame_start = 0;
    std::uint64_t frame_end = 0;
    // Set once the child is known to have taken its frame in (its pipe no longer holds a byte of it).
    bool taken_in = false;
};

// dispatched_at + timeout_ms, when the job has a time limit and the instant can be represented.
std::optional<Instant> deadline_after(Instant dispatched_at, std::int64_t timeout_ms);

// The attempt's deadline on the monotonic clock: timeout_ms from the claim (Unix ms, now_ms being the
// wall clock at dispatched_at), so the time the job waited in the worker before its dispatch counts;
// from the dispatch when the claim time is not known.
std::optional<Instant> attempt_deadline(Instant dispatched_at, std::int64_t timeout_ms,
                                        std::optional<std::int64_t> claimed_at_ms, std::int64_t now_ms);

// The attempt's deadline in Unix ms (claim time plus timeout), when both are known: an answer the child
// stamped as ended at or after it is a time-out.
std::optional<std::int64_t> deadline_ms(const SlotAssignment& assignment);

// How far past the attempt's deadline an answer's attempt ended (ms; 0 at the deadline itself), or none
// when it ended before it or has no deadline. It ended at finished_at_ms, as the child says, unless
// that is unknown or later than read_at_ms (when this process read the answer, read_at on the monotonic
// clock): then it ended when it was read. Judged against the claim time plus the timeout when the
// claim time is known, else against the dispatch's deadline.
std::optional<std::int64_t> past_deadline_ms(const SlotAssignment& assignment, std::optional<std::int64_t> finished_at_ms,
                                             std::int64_t read_at_ms, Instant read_at);

class PreforkSlots {
public:
    explicit PreforkSlots(std::size_t n);

    std::size_t size() const { return slots_.size(); }
    // Puts the assignment in slot i; returns the one it held.
    std::optional<SlotAssignment> replace(std::size_t i, SlotAssignment assignment);
    std::optional<SlotAssignment> take(std::size_t i);
    std::optional<SlotAssignment> snapshot(std::size_t i) const;
    // Takes the assignment only when it is job_id's.
    std::optional<SlotAssignment> take_if_job(std::size_t i, const std::string& job_id);
    // Marks job_id's assignment of `generation` taken in; the assignment when this call marked it.
    std::optional<SlotAssignment> mark_taken_in(std::size_t i, const std::string& job_id, std::uint64_t generation);
    // Takes the assignment only when it has a deadline and now is not before it.
    std::optional<SlotAssignment> take_if_expired(std::size_t i, Instant now);
    // Whether take_if_expired would take it now.
    bool expired(std::size_t i, Instant now) const;
    // The first slot, in index order, running the job.
    std::optional<std::size_t> find_job(const std::string& job_id) const;

private:
    struct Slot {
        mutable std::mutex mutex;
        std::optional<SlotAssignment> assignment;
    };
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace kestro::worker::prefork
