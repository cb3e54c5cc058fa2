// Facade: durable steps.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace kestro {

// Forwards the durable step calls to the storage backend that visit selects and returns its answer
// unchanged, errors included. The lambdas take the backend as auto&, so each backend type visit
// can pass needs a method of the same name accepting these arguments in this order.
Result<std::vector<StepRecord>> Storage::load_steps(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.load_steps(job_id, ns); });
}

// A failed call and a false answer arrive separately, so a caller has to check the Result before
// reading the bool inside it.
Result<bool> Storage::commit_run_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt,
                                      std::optional<std::int64_t> epoch, const StepLimits& limits, const Namespace& ns) {
    return visit([&](auto& s) { return s.commit_run_step(step, owner, attempt, epoch, limits, ns); });
}

Result<SleepCommit> Storage::commit_sleep_step(const StepCommitRequest& step, const std::string& owner,
                                               std::int32_t attempt, std::optional<std::int64_t> epoch,
                                               std::int64_t wake_at, const StepLimits& limits, const Namespace& ns) {
    return visit([&](auto& s) { return s.commit_sleep_step(step, owner, attempt, epoch, wake_at, limits, ns); });
}

}  // namespace kestro
