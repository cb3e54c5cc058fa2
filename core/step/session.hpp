#pragma once
// One attempt's view of a job's durable steps: loaded once, replayed from the records, new steps
// committed through the store within the caps before the task goes on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/step/sequence.hpp"
#include "core/step/step_store.hpp"

namespace kestro::step {

struct StepSleepOutcome {
    std::string step_key;
    bool elapsed = false;
    std::int64_t wake_at = 0;
};

struct StepSessionState {
    std::string job_id;
    std::string run_key;  // the first run's job id, so idempotency keys survive a dead-letter retry
    StepSequence sequence;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> namespace_;
    std::unique_ptr<StepStore> store;
    StepLimits limits;
};

// The job metadata's "__origin_job_id" when it is a JSON string, else the job's own id.
std::string origin_job_id(const Job& job);

namespace session {

Result<StepSessionState> load_snapshot(std::unique_ptr<StepStore> store, const Job& job, const StepLimits& limits);
Result<bool> commit_run_step(StepSessionState& state, const PendingStep& pending, Bytes result);
Result<StepSleepOutcome> commit_sleep_step(StepSessionState& state, const std::optional<std::string>& name,
                                           const std::optional<std::string>& key, std::int64_t wake_at,
                                           std::int64_t now);
// Warns about recorded steps this attempt never reached; never fails, changes nothing.
void finish_attempt(const StepSessionState& state);

}  // namespace session

}  // namespace kestro::step
