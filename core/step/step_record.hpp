#pragma once
// One recorded durable step, as a step store returns it, and the step a sequence hands out as new.
#include <cstdint>
#include <string>

#include "core/model/step_failure.hpp"
#include "core/storage/step_records.hpp"

namespace kestro::step {

// The store's own record: the step layer reads what the store loads without converting it.
using kestro::StepRecord;

struct PendingStep {
    std::string step_key;
    std::int32_t seq = 0;
    StepKind kind = StepKind::Run;
    bool operator==(const PendingStep&) const = default;
};

}  // namespace kestro::step
