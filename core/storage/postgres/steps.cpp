// Durable steps: the shared code of both SQL stores.
#include "core/storage/sql/store/steps.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

Result<std::vector<StepRecord>> PostgresStorage::load_steps(const std::string& job_id, const Namespace& ns) {
    return sql_store::load_steps(*this, job_id, ns);
}

// Owner, attempt and epoch go along as separate values, and an absent epoch stays absent instead
// of becoming 0. The Result has two layers: testing it only tells whether the call failed, and the
// bool inside must be read as well.
Result<bool> PostgresStorage::commit_run_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, const StepLimits& limits, const Namespace& ns) {
    return sql_store::commit_run_step(*this, step, owner, attempt, epoch, limits, ns);
}

// Takes the same claim values as commit_run_step plus `wake_at`, and answers with a SleepCommit
// where that one answers with a bool.
Result<SleepCommit> PostgresStorage::commit_sleep_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt, std::optional<std::int64_t> epoch, std::int64_t wake_at, const StepLimits& limits, const Namespace& ns) {
    return sql_store::commit_sleep_step(*this, step, owner, attempt, epoch, wake_at, limits, ns);
}

}  // namespace kestro::postgres

namespace kestro::postgres {

// A false inside a successful Result is an answer, not an error, so callers must look at both.
Result<bool> PostgresStorage::check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                                          std::optional<std::int64_t> epoch, const Namespace& ns) {
    return sql_store::check_fence(*this, job_id, owner, attempt, epoch, ns);
}

}  // namespace kestro::postgres
