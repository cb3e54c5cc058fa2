#pragma once
// The two step enumerations of the executor protocol, and what a refused step commit becomes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"
#include "core/util/json_fields.hpp"

namespace kestro {

// Why an executor refused a step commit.
enum class StepFailureKind : std::uint8_t { Retryable = 0, Permanent = 1, Superseded = 2 };
inline constexpr std::array<std::string_view, 3> kStepFailureKindNames = {"retryable", "permanent", "superseded"};

// The kind of a recorded durable step.
enum class StepKind : std::uint8_t { Run = 0, Sleep = 1 };
inline constexpr std::array<std::string_view, 2> kStepKindNames = {"run", "sleep"};

constexpr std::string_view step_failure_kind_name(StepFailureKind k) {
    return kStepFailureKindNames[static_cast<std::size_t>(k)];
}
constexpr std::string_view step_kind_name(StepKind k) { return kStepKindNames[static_cast<std::size_t>(k)]; }

// Exact, case-sensitive names; the error (QueueError::Json) lists the accepted names.
Result<StepFailureKind> step_failure_kind_from_name(std::string_view name);
Result<StepKind> step_kind_from_name(std::string_view name);

// Field-table targets for message readers: the name as a string or {"name":null}; a StepFailureKind
// also as its index 0..2.
json::EnumTarget step_failure_kind_target(StepFailureKind& target);
json::EnumTarget step_kind_target(StepKind& target);

// superseded -> ExecutionClaimLost (the relay's text is dropped), permanent -> StepRefused,
// retryable -> Other; a refusal without text gets a sentence naming the job.
QueueError step_commit_refused_error(std::string_view job_id, std::optional<std::string> message,
                                     StepFailureKind kind);

}  // namespace kestro
