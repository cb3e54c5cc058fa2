#pragma once
// The durable step records that cross the store boundary: what a store loads, what a step session
// asks it to commit, the caps it commits within, and what a committed sleep settles on. The step
// layer above reads and writes these same records.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/bytes.hpp"
#include "core/model/step_failure.hpp"

namespace kestro {

// One recorded step. Positions are signed 32-bit everywhere: in the table, on the wire and here.
struct StepRecord {
    std::string job_id;
    std::int32_t seq = 0;
    std::string step_key;
    StepKind kind = StepKind::Run;
    std::optional<Bytes> result;
    std::optional<std::int64_t> wake_at;
    std::int64_t created_at = 0;

    bool operator==(const StepRecord&) const = default;
};

// A step a session asks the store to commit.
struct StepCommitRequest {
    std::string job_id;
    std::string step_key;
    std::optional<Bytes> result;  // absent for a sleep
    std::int32_t seq = 0;
    StepKind kind = StepKind::Run;
};

inline constexpr std::uint64_t HARD_MAX_STEP_BYTES = 1048576;
inline constexpr std::uint64_t HARD_MAX_TOTAL_BYTES = 67108864;
inline constexpr std::uint64_t HARD_MAX_STEP_COUNT = 100000;

// The caps of one job's steps as given; a value left out is the ceiling itself.
struct StepLimits {
    std::uint64_t max_step_bytes = HARD_MAX_STEP_BYTES;
    std::uint64_t max_total_bytes = HARD_MAX_TOTAL_BYTES;
    std::uint64_t max_step_count = HARD_MAX_STEP_COUNT;

    // Every check, in the session and in the stores, uses the smaller of the given value and its ceiling.
    std::uint64_t step_bytes() const { return std::min(max_step_bytes, HARD_MAX_STEP_BYTES); }
    std::uint64_t total_bytes() const { return std::min(max_total_bytes, HARD_MAX_TOTAL_BYTES); }
    std::uint64_t step_count() const { return std::min(max_step_count, HARD_MAX_STEP_COUNT); }
};

inline constexpr StepLimits DEFAULT_STEP_LIMITS{262144, 4194304, 1000};

// A committed (or repeated) sleep step.
struct SleepCommit {
    bool already = false;
    std::int64_t wake_at = 0;  // the deadline that holds
};

}  // namespace kestro
