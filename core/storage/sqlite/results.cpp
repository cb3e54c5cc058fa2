// Recording outcomes on SQLite: the fenced endings and the batch completion are the shared SQL
// endings; the claim guard of the fence and the step commits, metrics and failed attempts.
#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/store/endings.hpp"
#include "core/storage/sql/store/fence.hpp"
#include "core/storage/sql/store/results.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sqlite {

namespace {

// Checks whether a worker still owns a running job and forwards the recording of its outcome to
// the SQL code shared between stores. The forwarding methods come in two shapes: those that take a
// connection run on it, inside whatever transaction it has open, while the others hand over the
// store itself. The ownership check is the one piece of logic written out here; it reads the job
// row first and the claim row second, and reports each mismatch as the same lost-claim error.
QueueError claim_lost(const std::string& job_id) { return QueueError::ExecutionClaimLost{job_id}; }

}  // namespace

// The job `job_id` read whole, whatever its status.
Result<std::optional<Job>> live_job(SqliteConnection& c, const std::string& job_id) {
    // An unknown id is no error: it comes back as an empty optional inside a successful result.
    return query_one(c, sql::jobs_by_id_select_sql(sql::Dialect::Sqlite, job_id), sql::read_job_record);
}

Status delete_claim(SqliteConnection& c, const std::string& job_id) { return sql_store::delete_claim(c, job_id); }

Status end_job(SqliteConnection& c, Job job, JobStatus status, std::int64_t now) {
    return sql_store::end_job(c, std::move(job), status, now);
}

// Succeeds with the job's own namespace, which may be empty, so callers must test the outer result
// and not the optional. It opens no transaction, so its reads and the possible insert are one
// atomic check only if the caller has a transaction open on `c`.
Result<std::optional<std::string>> SqliteStorage::claim_guard(SqliteConnection& c, const std::string& job_id,
                                                              const std::string& owner, std::int32_t attempt,
                                                              std::optional<std::int64_t> epoch, const Namespace& ns,
                                                              bool insert_when_missing) {
    auto rows = c.query(sql::jobs_state_select_sql(sql::Dialect::Sqlite, job_id));
    if (!rows) return error_of(std::move(rows).error());
    if (rows->empty()) return error_of(claim_lost(job_id));
    auto state = sql::read_job_state(rows->front());
    if (!state) return error_of(std::move(state).error());
    // An unset `ns` skips this test; a set one must equal the job's namespace, and a job without a
    // namespace does not match it.
    if (ns && state->namespace_ != ns) return error_of(claim_lost(job_id));
    // The retry count tells one run of a job from the next: a worker reporting attempt 1 after the
    // job moved on to retry count 2 is turned away, even if the job is running again.
    if (state->retry_count != attempt || state->status != job_status_code(JobStatus::Running))
        return error_of(claim_lost(job_id));

    auto claim = query_one(c, sql::execution_claims_fence_select_sql(sql::Dialect::Sqlite, job_id), sql::read_claim_fence);
    if (!claim) return error_of(std::move(claim).error());
    // With no claim row there is no owner to compare, so the job row's checks decide alone. The
    // row is written only on request, and a failed insert fails the guard.
    if (!*claim) {
        if (insert_when_missing)
            KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::ExecutionClaimRow{job_id, owner, now_ms(), epoch}))));
        return std::move(state->namespace_);
    }
    if ((*claim)->worker_id != owner) return error_of(claim_lost(job_id));
    // Epochs are compared only when both sides have one: 7 against a stored 8 is refused, while 7
    // against a stored empty epoch passes on the owner's name.
    if (epoch && (*claim)->epoch && *epoch != *(*claim)->epoch) return error_of(claim_lost(job_id));
    return std::move(state->namespace_);
}

Result<bool> SqliteStorage::check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                                        std::optional<std::int64_t> epoch, const Namespace& ns) {
    return sql_store::check_fence(*this, job_id, owner, attempt, epoch, ns);
}

Status SqliteStorage::complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                                   const Namespace& ns) {
    return sql_store::complete_job(*this, job_id, std::move(result), fence, ns);
}

Result<std::vector<bool>> SqliteStorage::complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns) {
    return sql_store::complete_batch(*this, std::move(completions), ns);
}

Status SqliteStorage::record_metric(const std::string& task_name, const std::string& job_id,
                                    std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                    const Namespace& ns) {
    return sql_store::record_metric(*this, task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns);
}

Status SqliteStorage::record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                       const Namespace& ns) {
    return sql_store::record_job_error(*this, job_id, attempt, error, ns);
}

Status SqliteStorage::retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence,
                                const Namespace& ns) {
    return sql_store::retry_job(*this, job_id, retry_at, fence, ns);
}

Status SqliteStorage::mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    return sql_store::mark_cancelled(*this, job_id, fence, ns);
}

}  // namespace kestro::sqlite
