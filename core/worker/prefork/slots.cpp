#include "core/worker/prefork/slots.hpp"

#include <algorithm>

#include "core/model/job.hpp"
#include "core/util/clock.hpp"

namespace kestro::worker::prefork {

std::optional<Instant> deadline_after(Instant dispatched_at, std::int64_t timeout_ms) {
    if (timeout_ms < 1) return std::nullopt;
    using std::chrono::nanoseconds;
    const auto room = Instant::max() - dispatched_at;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(room).count() < timeout_ms) return std::nullopt;
    return dispatched_at + std::chrono::milliseconds(timeout_ms);
}

std::optional<Instant> attempt_deadline(Instant dispatched_at, std::int64_t timeout_ms,
                                        std::optional<std::int64_t> claimed_at_ms, std::int64_t now_ms) {
    auto deadline = deadline_after(dispatched_at, timeout_ms);
    if (!deadline || !claimed_at_ms) return deadline;
    const std::int64_t waited = std::clamp<std::int64_t>(saturating_sub(now_ms, *claimed_at_ms), 0, timeout_ms);
    return *deadline - std::chrono::milliseconds(waited);
}

std::optional<std::int64_t> deadline_ms(const SlotAssignment& assignment) {
    return kestro::attempt_deadline(assignment.claimed_at, assignment.timeout_ms);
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

std::optional<SlotAssignment> PreforkSlots::take_if_expired(std::size_t i, Instant now) {
    std::lock_guard lock(slots_[i]->mutex);
    auto& a = slots_[i]->assignment;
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
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::lock_guard lock(slots_[i]->mutex);
        if (slots_[i]->assignment && slots_[i]->assignment->job_id == job_id) return i;
    }
    return std::nullopt;
}

}  // namespace kestro::worker::prefork
