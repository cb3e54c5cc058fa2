#pragma once
// What a step session reads and commits through: the queue's own store under the worker's execution
// claim, or the relay of an attached executor.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/step/step_record.hpp"

namespace kestro::step {

inline constexpr std::uint64_t HARD_MAX_STEP_BYTES = 1048576;
inline constexpr std::uint64_t HARD_MAX_TOTAL_BYTES = 67108864;
inline constexpr std::uint64_t HARD_MAX_STEP_COUNT = 100000;

struct StepLimits {
    std::uint64_t max_step_bytes;
    std::uint64_t max_total_bytes;
    std::uint64_t max_step_count;

    // Every check uses the smaller of the given value and its ceiling.
    std::uint64_t step_bytes() const { return std::min(max_step_bytes, HARD_MAX_STEP_BYTES); }
    std::uint64_t total_bytes() const { return std::min(max_total_bytes, HARD_MAX_TOTAL_BYTES); }
    std::uint64_t step_count() const { return std::min(max_step_count, HARD_MAX_STEP_COUNT); }
};

inline constexpr StepLimits DEFAULT_STEP_LIMITS{262144, 4194304, 1000};

struct StepCommitRequest {
    std::string job_id;
    std::string step_key;
    std::optional<Bytes> result;  // absent for a sleep
    std::int32_t seq = 0;
    StepKind kind = StepKind::Run;
};

struct SleepCommit {
    bool already = false;
    std::int64_t wake_at = 0;  // the deadline that holds
};

// Guarantees of both commits: a new step at the next position is recorded (already false); the same
// key and kind already at this seq (with the same result, or a sleep with a deadline) writes nothing
// (already true); anything else recorded there is a StepDivergence; a cap is StepLimitExceeded; a
// lost claim is ExecutionClaimLost. A committed sleep puts the job back to Pending until the deadline.
class StepStore {
public:
    virtual ~StepStore() = default;
    virtual bool supports_steps() const = 0;
    virtual Result<std::vector<StepRecord>> load_steps(const std::string& job_id,
                                                       const std::optional<std::string>& namespace_) = 0;
    virtual Result<bool> commit_run(const StepCommitRequest& request, const StepLimits& limits,
                                    const std::optional<std::string>& namespace_) = 0;
    virtual Result<SleepCommit> commit_sleep(const StepCommitRequest& request, std::int64_t wake_at,
                                             const StepLimits& limits, const std::optional<std::string>& namespace_) = 0;
};

// Why a refused commit was refused, as it crosses a wire in a step_ack.
StepFailureKind classify_step_failure(const QueueError& error);
// A storage error caused by a unique, foreign-key, not-null or check constraint.
bool is_constraint_violation(const QueueError& error);

}  // namespace kestro::step
