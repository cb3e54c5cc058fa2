#pragma once
// Job id → claim epoch of the job's current dispatch, shared with the prefork pool, whose reader
// threads check a child's side frames against it. Epochs are kept as 8 bytes, most significant first.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestro::scheduler {

using EpochBytes = std::array<std::uint8_t, 8>;

EpochBytes epoch_bytes(std::uint64_t epoch);
std::uint64_t epoch_value(const EpochBytes& bytes);

class LeaseTable {
public:
    void set(const std::string& job_id, std::uint64_t epoch);
    // Removes the lease only while it is still this epoch's (a newer dispatch keeps its own).
    void remove_if_epoch(const std::string& job_id, std::uint64_t epoch);
    void remove(const std::string& job_id);
    std::optional<EpochBytes> get(const std::string& job_id) const;
    // The epoch of the job's current dispatch as a number.
    std::optional<std::uint64_t> epoch(const std::string& job_id) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, EpochBytes> leases_;
};

}  // namespace kestro::scheduler
