// Recording outcomes: the fence on the execution claim, completion, retry, cancellation by request,
// metrics and failed attempts, and the archive move every ending goes through.
#include "core/model/job_status.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"
#include "core/storage/sql/fragments/set_lists.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sqlite {

namespace {

QueueError claim_lost(const std::string& job_id) { return QueueError::ExecutionClaimLost{job_id}; }

}  // namespace

// The Running job `job_id` (in `ns` when given), read whole inside the caller's transaction.
Result<std::optional<Job>> running_job(SqliteConnection& c, const std::string& job_id, const Namespace& ns) {
    return query_one(c, sql::jobs_by_id_status_scoped_select_sql(sql::Dialect::Sqlite, job_id, JobStatus::Running, ns),
                     sql::read_job_record);
}

// The job `job_id` read whole, whatever its status.
Result<std::optional<Job>> live_job(SqliteConnection& c, const std::string& job_id) {
    return query_one(c, sql::jobs_by_id_select_sql(sql::Dialect::Sqlite, job_id), sql::read_job_record);
}

Status delete_claim(SqliteConnection& c, const std::string& job_id) {
    KESTRO_TRY(exec(c, sql::execution_claims_delete_by_job_sql(sql::Dialect::Sqlite, job_id)));
    return {};
}

Status SqliteStorage::insert_archived_job(SqliteConnection& c, const Job& job) {
    KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::ArchivedJobRow::from_job(job)))));
    KESTRO_TRY(exec(c, sql::jobs_delete_by_id_sql(sql::Dialect::Sqlite, job.id)));
    KESTRO_TRY(exec(c, sql::job_steps_delete_by_job_sql(sql::Dialect::Sqlite, job.id)));
    return delete_claim(c, job.id);
}

// Ends `job` inside the caller's transaction: final status, completion time, then the archive move.
Status end_job(SqliteConnection& c, Job job, JobStatus status, std::int64_t now) {
    job.status = status;
    job.completed_at = now;
    return SqliteStorage::insert_archived_job(c, job);
}

Result<Job> fenced_job(SqliteConnection& c, const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    auto job = live_job(c, job_id);
    if (!job) return error_of(std::move(job).error());
    if (!*job || (ns && (*job)->namespace_ != ns)) return error_of(claim_lost(job_id));
    if ((*job)->status != JobStatus::Running || (*job)->retry_count != fence.attempt) return error_of(claim_lost(job_id));
    if (fence.owner || fence.epoch) {
        auto claim =
            query_one(c, sql::execution_claims_fence_select_sql(sql::Dialect::Sqlite, job_id), sql::read_claim_fence);
        if (!claim) return error_of(std::move(claim).error());
        // A missing claim (never written, or cleared) passes, as the step commits' guard does.
        if (*claim) {
            if (fence.owner && (*claim)->worker_id != *fence.owner) return error_of(claim_lost(job_id));
            if (fence.epoch && (*claim)->epoch && *fence.epoch != *(*claim)->epoch) return error_of(claim_lost(job_id));
        }
    }
    return std::move(**job);
}

Result<std::optional<std::string>> SqliteStorage::claim_guard(SqliteConnection& c, const std::string& job_id,
                                                              const std::string& owner, std::int32_t attempt,
                                                              std::optional<std::int64_t> epoch, const Namespace& ns,
                                                              bool insert_when_missing) {
    auto rows = c.query(sql::jobs_state_select_sql(sql::Dialect::Sqlite, job_id));
    if (!rows) return error_of(std::move(rows).error());
    if (rows->empty()) return error_of(claim_lost(job_id));
    auto state = sql::read_job_state(rows->front());
    if (!state) return error_of(std::move(state).error());
    if (ns && state->namespace_ != ns) return error_of(claim_lost(job_id));
    if (state->retry_count != attempt || state->status != job_status_code(JobStatus::Running))
        return error_of(claim_lost(job_id));

    auto claim = query_one(c, sql::execution_claims_fence_select_sql(sql::Dialect::Sqlite, job_id), sql::read_claim_fence);
    if (!claim) return error_of(std::move(claim).error());
    if (!*claim) {
        if (insert_when_missing)
            KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::ExecutionClaimRow{job_id, owner, now_ms(), epoch}))));
        return std::move(state->namespace_);
    }
    if ((*claim)->worker_id != owner) return error_of(claim_lost(job_id));
    if (epoch && (*claim)->epoch && *epoch != *(*claim)->epoch) return error_of(claim_lost(job_id));
    return std::move(state->namespace_);
}

Result<bool> SqliteStorage::check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                                        std::optional<std::int64_t> epoch, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        auto guard = claim_guard(c, job_id, owner, attempt, epoch, ns, false);
        if (guard) return false;
        if (guard.error().is<QueueError::ExecutionClaimLost>()) return true;
        return error_of(std::move(guard).error());
    });
}

Status SqliteStorage::complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                                   const Namespace& ns) {
    const std::int64_t now = now_ms();
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Status {
        auto job = fenced_job(c, job_id, fence, ns);
        if (!job) return error_of(std::move(job).error());
        job->result = std::move(result);
        return end_job(c, std::move(*job), JobStatus::Complete, now);
    });
}

Result<std::vector<bool>> SqliteStorage::complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns) {
    if (completions.empty()) return std::vector<bool>{};
    const std::int64_t now = now_ms();
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<std::vector<bool>> {
        std::vector<bool> completed;
        completed.reserve(completions.size());
        for (auto& done : completions) {
            Result<Job> job = std::unexpected(claim_lost(done.job_id));
            if (done.fence) {
                job = fenced_job(c, done.job_id, *done.fence, ns);
                // A stale outcome is left out; the rest of the batch still completes.
                if (!job && job.error().is<QueueError::ExecutionClaimLost>()) {
                    completed.push_back(false);
                    continue;
                }
                if (!job) return error_of(std::move(job).error());
            } else {
                auto running = running_job(c, done.job_id, ns);
                if (!running) return error_of(std::move(running).error());
                if (!*running) return error_of(QueueError::JobNotFound{done.job_id});
                job = std::move(**running);
            }
            std::optional<std::string> job_ns = job->namespace_;
            job->result = std::move(done.result);
            KESTRO_TRY(end_job(c, std::move(*job), JobStatus::Complete, now));
            MetricEntry metric{uuid_v7(), done.task_name, done.job_id, done.wall_time_ns, 0, true, now,
                               std::move(job_ns)};
            KESTRO_TRY(exec(c, insert_of(sql::insert_values(metric))));
            completed.push_back(true);
        }
        return completed;
    });
}

Status SqliteStorage::record_metric(const std::string& task_name, const std::string& job_id,
                                    std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                    const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        std::string id = uuid_v7();
        MetricEntry metric{std::move(id), task_name, job_id, wall_time_ns, memory_bytes, succeeded, now_ms(), ns};
        KESTRO_TRY(exec(c, insert_of(sql::insert_values(metric))));
        return {};
    });
}

Status SqliteStorage::record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                       const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return {};
    }
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        std::string id = uuid_v7();
        JobError row{std::move(id), job_id, attempt, error, now_ms()};
        KESTRO_TRY(exec(c, insert_of(sql::insert_values(row))));
        return {};
    });
}

Status SqliteStorage::retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence,
                                const Namespace& ns) {
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Status {
        KESTRO_TRY(fenced_job(c, job_id, fence, ns));
        auto changed = exec(c, sql::jobs_update_retry_sql(sql::Dialect::Sqlite, JobStatus::Pending, retry_at, 1,
                                                          std::nullopt, std::nullopt, std::nullopt, job_id, ns));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return fail(QueueError::JobNotFound{job_id});
        return delete_claim(c, job_id);
    });
}

Status SqliteStorage::mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    const std::int64_t now = now_ms();
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Status {
        auto job = fenced_job(c, job_id, fence, ns);
        if (!job) return error_of(std::move(job).error());
        job->error = "cancelled by request";
        KESTRO_TRY(end_job(c, std::move(*job), JobStatus::Cancelled, now));
        // In the same transaction: a crash between the two would leave the dependents waiting for ever
        // on a prerequisite that can no longer complete.
        return end_dependents(c, job_id, "dependency cancelled", ns, now);
    });
}

}  // namespace kestro::sqlite
