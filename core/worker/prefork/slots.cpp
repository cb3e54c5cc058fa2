/*
 * Works out when a job's attempt runs out of time, and keeps the assignment held for each child.
 * The time functions touch no shared state: they use the monotonic clock for deadlines stored in a
 * slot and Unix ms for claim times and a child's own stamps. The slot methods test and change an
 * assignment under one lock, so of several threads going for the same job one gets it and the
 * others get nullopt. Slot indexes are not checked; callers keep them below size().
 */
#include "core/worker/prefork/slots.hpp"

#include <algorithm>

#include "core/model/job.hpp"
#include "core/util/clock.hpp"

namespace kestro::worker::prefork {

std::optional<Instant> deadline_after(Instant dispatched_at, std::int64_t timeout_ms) {
    if (timeout_ms < 1) return std::nullopt;
    using std::chrono::nanoseconds;
    // Compared by subtraction, since the sum itself could overflow.
    const auto room = Instant::max() - dispatched_at;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(room).count() < timeout_ms) return std::nullopt;
    return dispatched_at + std::chrono::milliseconds(timeout_ms);
}

std::optional<Instant> attempt_deadline(Instant dispatched_at, std::int64_t timeout_ms,
                                        std::optional<std::int64_t> claimed_at_ms, std::int64_t now_ms) {
    auto deadline = deadline_after(dispatched_at, timeout_ms);
    if (!deadline || !claimed_at_ms) return deadline;
    // With a timeout of 5000, claimed at 10000 and dispatched at 12000, waited is 2000 and 3000 ms
    // remain. A claim stamped after now_ms counts as no wait, and a wait beyond the timeout puts
    // the deadline at the dispatch itself.
    const std::int64_t waited = std::clamp<std::int64_t>(saturating_sub(now_ms, *claimed_at_ms), 0, timeout_ms);
    return *deadline - std::chrono::milliseconds(waited);
}

std::optional<std::int64_t> deadline_ms(const SlotAssignment& assignment) {
    return kestro::attempt_deadline(assignment.claimed_at, assignment.timeout_ms);
}

std::optional<std::int64_t> past_deadline_ms(const SlotAssignment& a, std::optional<std::int64_t> finished_at_ms,
                                             std::int64_t read_at_ms, Instant read_at) {
    // How long before its reading the attempt ended; bounded so that the monotonic instant stays
    // representable (a century of milliseconds is far past any deadline anyway).
    constexpr std::int64_t kLongest = 100LL * 366 * 24 * 3600 * 1000;
    // Read at 10000 and finished at 9400 gives 600; a finish stamped 10200 gives 0.
    const std::int64_t before_read =
        finished_at_ms && *finished_at_ms <= read_at_ms ? std::min(saturating_sub(read_at_ms, *finished_at_ms), kLongest)
                                                        : 0;
    if (auto deadline = deadline_ms(a)) {
        const std::int64_t ended = read_at_ms - before_read;
        if (ended < *deadline) return std::nullopt;
        return saturating_sub(ended, *deadline);
    }
    if (!a.deadline) return std::nullopt;
    // The child's stamp is Unix time, so its distance from the reading is carried over to the
    // monotonic clock.
    const auto ended = read_at - std::chrono::milliseconds(before_read);
    if (ended < *a.deadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended - *a.deadline).count();
}

PreforkSlots::PreforkSlots(std::size_t n) {
    slots_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) slots_.push_back(std::make_unique<Slot>());
}

std::optional<SlotAssignment> PreforkSlots::replace(std::size_t i, SlotAssignment assignment) {
    std::lock_guard lock(slots_[i]->mutex);
    auto old = std::move(slots_[i]->assignment);
    slots_[i]->assignment = std::move(assignment);
    return old;
}

std::optional<SlotAssignment> PreforkSlots::take(std::size_t i) {
    std::lock_guard lock(slots_[i]->mutex);
    auto old = std::move(slots_[i]->assignment);
    // A moved-from optional still holds a value; without the reset the slot would look occupied.
    slots_[i]->assignment.reset();
    return old;
}

std::optional<SlotAssignment> PreforkSlots::snapshot(std::size_t i) const {
    std::lock_guard lock(slots_[i]->mutex);
    return slots_[i]->assignment;
}

std::optional<SlotAssignment> PreforkSlots::take_if_job(std::size_t i, const std::string& job_id) {
    std::lock_guard lock(slots_[i]->mutex);
    auto& a = slots_[i]->assignment;
    if (!a || a->job_id != job_id) return std::nullopt;
    auto out = std::move(a);
    a.reset();
    return out;
}

std::optional<SlotAssignment> PreforkSlots::mark_taken_in(std::size_t i, const std::string& job_id,
                                                          std::uint64_t generation) {
    std::lock_guard lock(slots_[i]->mutex);
    auto& a = slots_[i]->assignment;
    // The generation keeps news of an earlier child from marking the same job sent to its
    // successor.
    if (!a || a->taken_in || a->job_id != job_id || a->generation != generation) return std::nullopt;
    a->taken_in = true;
    return a;
}

std::optional<SlotAssignment> PreforkSlots::take_if_expired(std::size_t i, Instant now) {
    std::lock_guard lock(slots_[i]->mutex);
    auto& a = slots_[i]->assignment;
    // Tested again under this lock, as the slot may have changed since expired() looked.
    if (!a || !a->deadline || now < *a->deadline) return std::nullopt;
    auto out = std::move(a);
    a.reset();
    return out;
}

bool PreforkSlots::expired(std::size_t i, Instant now) const {
    std::lock_guard lock(slots_[i]->mutex);
    const auto& a = slots_[i]->assignment;
    return a && a->deadline && now >= *a->deadline;
}

std::optional<std::size_t> PreforkSlots::find_job(const std::string& job_id) const {
    // Slots are locked in turn, so the index may be out of date on return; take_if_job checks the
    // job again.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::lock_guard lock(slots_[i]->mutex);
        if (slots_[i]->assignment && slots_[i]->assignment->job_id == job_id) return i;
    }
    return std::nullopt;
}

}  // namespace kestro::worker::prefork
