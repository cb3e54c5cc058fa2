#pragma once
// One recorded durable step, as a step store returns it, and the step a sequence hands out as new.
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/bytes.hpp"
#include "core/model/step_failure.hpp"

namespace kestro::step {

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

struct PendingStep {
    std::string step_key;
    std::int32_t seq = 0;
    StepKind kind = StepKind::Run;
    bool operator==(const PendingStep&) const = default;
};

}  // namespace kestro::step
