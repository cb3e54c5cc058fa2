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

// The store's records and caps, under the step layer's names.
using kestro::DEFAULT_STEP_LIMITS;
using kestro::HARD_MAX_STEP_BYTES;
using kestro::HARD_MAX_STEP_COUNT;
using kestro::HARD_MAX_TOTAL_BYTES;
using kestro::SleepCommit;
using kestro::StepCommitRequest;
using kestro::StepLimits;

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
