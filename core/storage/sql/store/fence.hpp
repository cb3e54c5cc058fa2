#pragma once
// The execution fence: whether the attempt that reports on a job, or commits one of its steps, still
// holds it. PostgreSQL locks the job row for the rest of the caller's transaction when the guard may
// take the claim over, so the step commits of one job queue on it. The SQLite store still runs its
// own guard (SqliteStorage::claim_guard), reached through the overload below.
#include <optional>
#include <string>

#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {

// The job's own namespace when the attempt (owner, attempt, epoch) still holds the job;
// QueueError::ExecutionClaimLost otherwise. With `take_over` a missing claim is written back for
// this attempt.
template <class C>
Result<std::optional<std::string>> claim_guard(C& c, const std::string& job_id, const std::string& owner,
                                               std::int32_t attempt, std::optional<std::int64_t> epoch,
                                               const Namespace& ns, bool take_over) {
    const auto lost = [&] { return error_of(QueueError::ExecutionClaimLost{job_id}); };
    auto rows = c.query(take_over && is_pg<C> ? sql::jobs_state_for_update_select_sql_pg(job_id)
                                              : sql::jobs_state_select_sql(dialect_of(c), job_id));
    if (!rows) return error_of(std::move(rows).error());
    if (rows->empty()) return lost();
    auto state = sql::read_job_state(rows->front());
    if (!state) return error_of(std::move(state).error());
    if (ns && state->namespace_ != ns) return lost();
    if (state->retry_count != attempt || state->status != job_status_code(JobStatus::Running)) return lost();

    auto claim = query_one(c, sql::execution_claims_fence_select_sql(dialect_of(c), job_id), sql::read_claim_fence);
    if (!claim) return error_of(std::move(claim).error());
    if (!*claim) {
        if (take_over)
            KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::ExecutionClaimRow{job_id, owner, now_ms(), epoch}))));
        return std::move(state->namespace_);
    }
    if ((*claim)->worker_id != owner) return lost();
    if (epoch && (*claim)->epoch && *epoch != *(*claim)->epoch) return lost();
    return std::move(state->namespace_);
}

inline Result<std::optional<std::string>> claim_guard(sqlite::SqliteConnection& c, const std::string& job_id,
                                                      const std::string& owner, std::int32_t attempt,
                                                      std::optional<std::int64_t> epoch, const Namespace& ns,
                                                      bool take_over) {
    return sqlite::SqliteStorage::claim_guard(c, job_id, owner, attempt, epoch, ns, take_over);
}

// True when the outcome is stale: the attempt no longer holds the job.
template <class Store>
Result<bool> check_fence(Store& store, const std::string& job_id, const std::string& owner, std::int32_t attempt,
                         std::optional<std::int64_t> epoch, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Result<bool> {
        auto guard = claim_guard(c, job_id, owner, attempt, epoch, ns, false);
        if (guard) return false;
        if (guard.error().template is<QueueError::ExecutionClaimLost>()) return true;
        return error_of(std::move(guard).error());
    });
}

}  // namespace kestro::sql_store
