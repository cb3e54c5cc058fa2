/*
 * Converts epochs to and from their byte form and guards the lease map with one mutex, held for
 * each lookup or change.
 */
#include "core/scheduler/lease_table.hpp"

namespace kestro::scheduler {

EpochBytes epoch_bytes(std::uint64_t epoch) {
    EpochBytes out{};
    // Filled from the last byte back, since the lowest byte comes off first: 258 gives six zeros,
    // then 1, 2.
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(epoch & 0xff);
        epoch >>= 8;
    }
    return out;
}

std::uint64_t epoch_value(const EpochBytes& bytes) {
    std::uint64_t out = 0;
    for (auto b : bytes) out = (out << 8) | b;
    return out;
}

void LeaseTable::set(const std::string& job_id, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    leases_[job_id] = epoch_bytes(epoch);
}

void LeaseTable::remove_if_epoch(const std::string& job_id, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(job_id);
    // Compared and erased under one lock, so no set can put a newer epoch in between.
    if (it != leases_.end() && it->second == epoch_bytes(epoch)) leases_.erase(it);
}

void LeaseTable::remove(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    leases_.erase(job_id);
}

std::optional<EpochBytes> LeaseTable::get(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(job_id);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> LeaseTable::epoch(const std::string& job_id) const {
    // No lock here: get takes the mutex itself, and std::mutex cannot be locked twice by one
    // thread.
    auto bytes = get(job_id);
    if (!bytes) return std::nullopt;
    return epoch_value(*bytes);
}

}  // namespace kestro::scheduler
