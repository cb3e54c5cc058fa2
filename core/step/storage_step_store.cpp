/*
 * Connects a step session to the queue's own storage, passing the owner, attempt and epoch held by
 * the store object along with each commit. A worker enters through open_worker_session, which
 * checks the job first and then gives session::load_snapshot a store built from the same storage
 * handle. Results and errors of the storage go back to the caller unchanged.
 */
#include "core/step/storage_step_store.hpp"

#include <fmt/format.h>

namespace kestro::step {

Result<std::vector<StepRecord>> StorageStepStore::load_steps(const std::string& job_id,
                                                             const std::optional<std::string>& namespace_) {
    // Reading passes no owner, attempt or epoch: the claim values go only with the two commits.
    return storage_.load_steps(job_id, namespace_);
}

Result<bool> StorageStepStore::commit_run(const StepCommitRequest& request, const StepLimits& limits,
                                          const std::optional<std::string>& namespace_) {
    return storage_.commit_run_step(request, owner_, attempt_, epoch_, limits, namespace_);
}

Result<SleepCommit> StorageStepStore::commit_sleep(const StepCommitRequest& request, std::int64_t wake_at,
                                                   const StepLimits& limits,
                                                   const std::optional<std::string>& namespace_) {
    return storage_.commit_sleep_step(request, owner_, attempt_, epoch_, wake_at, limits, namespace_);
}

Result<StepSessionState> open_worker_session(const Storage& storage, const std::string& owner,
                                             const std::optional<std::string>& namespace_, const std::string& job_id,
                                             std::int32_t attempt) {
    Storage handle = storage.clone();
    auto job = handle.get_job(job_id, namespace_);
    if (!job) return fail(std::move(job).error());
    if (!*job) return fail(QueueError::ExecutionClaimLost{fmt::format("job {} no longer exists", job_id)});
    // The attempt is compared with the row's retry_count: a worker on attempt 2 is refused once
    // the row says 3, before a step is loaded.
    if ((*job)->retry_count != attempt)
        return fail(QueueError::ExecutionClaimLost{
            fmt::format("job {} is on attempt {} and this one is {}", job_id, (*job)->retry_count, attempt)});
    // The handle is moved only after the job was read through it. No epoch is given, so the
    // commits pass nullopt for it.
    return session::load_snapshot(std::make_unique<StorageStepStore>(std::move(handle), owner, attempt), **job,
                                  DEFAULT_STEP_LIMITS);
}

}  // namespace kestro::step
