// Durable steps: the shared code of both SQL stores.
#include "core/storage/sql/store/steps.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

// Forwards the step calls to the functions of the same name in sql_store, passing the store itself
// first so that they work on this SQLite store. Arguments and results go through unchanged, so any
// check of owner, attempt, epoch, limits or namespace belongs in sql_store, not in these wrappers.
Result<std::vector<StepRecord>> SqliteStorage::load_steps(const std::string& job_id, const Namespace& ns) {
    return sql_store::load_steps(*this, job_id, ns);
}

Result<bool> SqliteStorage::commit_run_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits, const Namespace& ns) {
    return sql_store::commit_run_step(*this, step, owner, attempt, epoch, limits, ns);
}

Result<SleepCommit> SqliteStorage::commit_sleep_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, std::int64_t wake_at, const StepLimits& limits, const Namespace& ns) {
    return sql_store::commit_sleep_step(*this, step, owner, attempt, epoch, wake_at, limits, ns);
}

}  // namespace kestro::sqlite
