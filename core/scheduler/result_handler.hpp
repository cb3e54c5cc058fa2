#pragma once
// Turns each job outcome reported by an executor pool into the job's next state in the store. Runs on
// the result loop's thread (and, for timed-out and orphaned jobs, on the scheduler thread), beside the
// poll loop.
//
// An outcome is applied only by the dispatch it came from: the in-flight table matches it by attempt
// (and epoch), and the store write that ends, retries or cancels the job checks the same fence in its
// own transaction. An outcome whose write failed is kept and applied again (retry_unapplied) until it
// lands or the fence finds it stale.
#include <chrono>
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
// every other result of the batch has been handled. A write that failed is reported as its error (no
// event is due for it yet) and kept to be applied again. The dependents that the batch's endings
// cancelled are reported (report_ended), after the batch's own entries in event order.
std::vector<Result<ResultOutcome>> handle_results(scheduler::SchedulerState& state, std::vector<JobResult> results);

Result<ResultOutcome> handle_result(scheduler::SchedulerState& state, const JobResult& result);

// The per-job success path, under the dispatch's fence.
Result<ResultOutcome> finish_success(scheduler::SchedulerState& state, const JobResult::Success& success,
                                     const EndingFence& fence);

// Frees the outcome's own in-flight slot and gives the fence its store write must hold; nothing when the
// outcome is known to be superseded already (another dispatch of the job is in flight here).
std::optional<EndingFence> check_fence(scheduler::SchedulerState& state, const JobResult& result);

// Moves the job to the dead letters under `fence`; a job that has vanished only has its claim cleared.
Status dead_letter(scheduler::SchedulerState& state, const std::string& error, const std::string& job_id,
                   const std::optional<Job>& job, std::optional<std::string_view> marker, const EndingFence& fence);

// Applies again the kept outcomes that are due (by `due_by`: every one with time_point::max()); what they
// end in is reported (report_applied) for the result loop's events. Called by the maintenance tick and by
// the result loop, from either thread.
void retry_unapplied(scheduler::SchedulerState& state);
void retry_unapplied(scheduler::SchedulerState& state, std::chrono::steady_clock::time_point due_by);

// Whether outcomes the store did not answer are still kept.
bool outcomes_kept(scheduler::SchedulerState& state);

// A stop's end: the outcomes still kept are dropped, each logged with `why`, and how many there were. Their
// jobs stay claimed: the store's recovery takes them over once the worker has left, as for a crash.
std::size_t leave_unapplied(scheduler::SchedulerState& state, std::string_view why);

// The dependents the store cancelled in the same ending as the dead or cancelled job of `ended`, each
// as a Cancelled outcome, found by the error the cascade gave them ("dependency failed: {id}" or
// "dependency cancelled: {id}"); nothing for any other outcome. A read failure is logged and ends the walk.
std::vector<ResultOutcome> cancelled_dependents(scheduler::SchedulerState& state, const ResultOutcome& ended);

// For outcomes applied away from the result loop's batches (maintenance, later tries): records the
// outcome, then the dependents it cancelled, for the result loop to raise their events. An error (kept
// to be applied again, or failed) records nothing.
void report_applied(scheduler::SchedulerState& state, const Result<ResultOutcome>& applied);

// A job the poller moved to the dead letters (CoDel, rate limits): reported as dead, with the dependents
// the move cancelled.
void report_shed(scheduler::SchedulerState& state, const Job& job, std::string error);

}  // namespace kestro::result_handler
