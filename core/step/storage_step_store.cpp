#include "core/step/storage_step_store.hpp"

#include <fmt/format.h>

namespace kestro::step {

namespace {

// The store's own records carry the same fields under its own types.
kestro::StepCommitRequest to_store(const StepCommitRequest& r) {
    kestro::StepCommitRequest out;
    out.job_id = r.job_id;
    out.step_key = r.step_key;
    out.result = r.result;
    out.seq = static_cast<std::uint32_t>(r.seq);
    out.kind = r.kind;
    return out;
}

kestro::StepLimits to_store(const StepLimits& l) {
    kestro::StepLimits out;
    out.step_bytes = l.max_step_bytes;
    out.total_bytes = l.max_total_bytes;
    out.step_count = l.max_step_count;
    return out;
}

}  // namespace

Result<std::vector<StepRecord>> StorageStepStore::load_steps(const std::string& job_id,
                                                             const std::optional<std::string>& namespace_) {
    auto rows = storage_.load_steps(job_id, namespace_);
    if (!rows) return fail(std::move(rows).error());
    std::vector<StepRecord> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
        out.push_back(StepRecord{std::move(r.job_id), static_cast<std::int32_t>(r.seq), std::move(r.step_key), r.kind,
                                 std::move(r.result), r.wake_at, r.created_at});
    return out;
}

Result<bool> StorageStepStore::commit_run(const StepCommitRequest& request, const StepLimits& limits,
                                          const std::optional<std::string>& namespace_) {
    return storage_.commit_run_step(to_store(request), owner_, attempt_, epoch_, to_store(limits), namespace_);
}

Result<SleepCommit> StorageStepStore::commit_sleep(const StepCommitRequest& request, std::int64_t wake_at,
                                                   const StepLimits& limits,
                                                   const std::optional<std::string>& namespace_) {
    auto r = storage_.commit_sleep_step(to_store(request), owner_, attempt_, epoch_, wake_at, to_store(limits),
                                        namespace_);
    if (!r) return fail(std::move(r).error());
    return SleepCommit{r->already, r->wake_at};
}

Result<StepSessionState> open_worker_session(const Storage& storage, const std::string& owner,
                                             const std::optional<std::string>& namespace_, const std::string& job_id,
                                             std::int32_t attempt) {
    Storage handle = storage.clone();
    auto job = handle.get_job(job_id, namespace_);
    if (!job) return fail(std::move(job).error());
    if (!*job) return fail(QueueError::ExecutionClaimLost{fmt::format("job {} no longer exists", job_id)});
    if ((*job)->retry_count != attempt)
        return fail(QueueError::ExecutionClaimLost{
            fmt::format("job {} is on attempt {} and this one is {}", job_id, (*job)->retry_count, attempt)});
    return session::load_snapshot(std::make_unique<StorageStepStore>(std::move(handle), owner, attempt), **job,
                                  DEFAULT_STEP_LIMITS);
}

}  // namespace kestro::step
