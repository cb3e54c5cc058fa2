#pragma once
// The step store of a worker: the queue's own store, every commit fenced by the execution claim the
// worker runs the job under (owner and attempt; the store refuses once another attempt holds it).
#include <cstdint>
#include <optional>
#include <string>

#include "core/step/session.hpp"
#include "core/step/step_store.hpp"
#include "core/storage/storage.hpp"

namespace kestro::step {

class StorageStepStore final : public StepStore {
public:
    StorageStepStore(Storage storage, std::string owner, std::int32_t attempt,
                     std::optional<std::int64_t> epoch = std::nullopt)
        : storage_(std::move(storage)), owner_(std::move(owner)), attempt_(attempt), epoch_(epoch) {}

    bool supports_steps() const override { return true; }
    Result<std::vector<StepRecord>> load_steps(const std::string& job_id,
                                               const std::optional<std::string>& namespace_) override;
    Result<bool> commit_run(const StepCommitRequest& request, const StepLimits& limits,
                            const std::optional<std::string>& namespace_) override;
    Result<SleepCommit> commit_sleep(const StepCommitRequest& request, std::int64_t wake_at, const StepLimits& limits,
                                     const std::optional<std::string>& namespace_) override;

private:
    Storage storage_;
    std::string owner_;
    std::int32_t attempt_;
    std::optional<std::int64_t> epoch_;
};

// A worker's session for one attempt of `job_id`: the job is read within the namespace and must still
// be on `attempt` (a superseded attempt must not write into the live one's sequence); then its steps
// are loaded through a StorageStepStore fenced on `owner`. Both refusals are ExecutionClaimLost.
Result<StepSessionState> open_worker_session(const Storage& storage, const std::string& owner,
                                             const std::optional<std::string>& namespace_, const std::string& job_id,
                                             std::int32_t attempt);

}  // namespace kestro::step
