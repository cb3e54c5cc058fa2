#pragma once
// Turns each job outcome reported by an executor pool into the job's next state in the store. Runs on
// the result loop's thread (and, for timed-out and orphaned jobs, on the scheduler thread), beside the
// poll loop.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler_state.hpp"

namespace kestro::result_handler {

// One entry per result, in input order. Successes that pass the fence are completed together after
// every other result of the batch has been handled.
std::vector<Result<ResultOutcome>> handle_results(scheduler::SchedulerState& state, std::vector<JobResult> results);

Result<ResultOutcome> handle_result(scheduler::SchedulerState& state, const JobResult& result);

// The per-job success path.
Result<ResultOutcome> finish_success(scheduler::SchedulerState& state, const JobResult::Success& success);

// Frees the job's in-flight slot and says whether its result still belongs to the current claim
// (true: apply it). Never fails: a failed store check applies the result.
bool check_fence(scheduler::SchedulerState& state, const std::string& job_id);

// Moves the job to the dead letters; a job that has vanished only has its claim cleared.
Status dead_letter(scheduler::SchedulerState& state, const std::string& error, const std::string& job_id,
                   const std::optional<Job>& job, std::optional<std::string_view> marker);

}  // namespace kestro::result_handler
