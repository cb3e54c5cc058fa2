#pragma once
// Job endings that need no fence, and cancellation: a Pending job cancelled together with the jobs
// that wait on it (in the one transaction that ends it), cancel requests for Running jobs, requeue.
// The PostgreSQL store runs these; the SQLite store still has its own copy (its job endings and
// cancellation are being reworked on their own), to be converged onto these.
#include <unordered_set>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {

inline constexpr std::size_t kIdsPerStatement = 500;

template <class C>
Status delete_claim(C& c, const std::string& job_id) {
    KESTRO_TRY(exec(c, sql::execution_claims_delete_by_job_sql(dialect_of(c), job_id)));
    return {};
}

// Inside the caller's transaction: writes the finished job to the archive and removes it, its steps
// and its claim from the live tables.
template <class C>
Status insert_archived_job(C& c, const Job& job) {
    KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::ArchivedJobRow::from_job(job)))));
    KESTRO_TRY(exec(c, sql::jobs_delete_by_id_sql(dialect_of(c), job.id)));
    KESTRO_TRY(exec(c, sql::job_steps_delete_by_job_sql(dialect_of(c), job.id)));
    return delete_claim(c, job.id);
}

// Sets the final status and completion time, then moves the job to the archive.
template <class C>
Status end_job(C& c, Job job, JobStatus status, std::int64_t now) {
    job.status = status;
    job.completed_at = now;
    return insert_archived_job(c, job);
}

// PostgreSQL: locks the job's row for the rest of the transaction, so a dequeue or another ending
// waits instead of acting on a row this transaction is about to change. SQLite's write lock already
// covers it.
template <class C>
Status lock_job_row(C& c, const std::string& job_id) {
    if constexpr (is_pg<C>) {
        auto rows = c.query(sql::jobs_state_for_update_select_sql_pg(job_id));
        if (!rows) return error_of(std::move(rows).error());
    }
    return {};
}

// Inside the caller's transaction: every Pending job that waits, directly or further down, on
// `job_id` (in `ns` when given) ends as Cancelled with "{reason}: {job_id}".
template <class C>
Status cancel_dependents_in(C& c, const std::string& job_id, const std::string& reason, const Namespace& ns,
                            std::int64_t now) {
    std::vector<std::string> walk{job_id};
    std::unordered_set<std::string> seen{job_id};
    for (std::size_t i = 0; i < walk.size(); ++i) {
        auto dependents =
            query_as(c, sql::job_dependencies_dependent_ids_select_sql(dialect_of(c), walk[i]), sql::read_text_cell);
        if (!dependents) return error_of(std::move(dependents).error());
        for (auto& id : *dependents)
            if (seen.insert(id).second) walk.push_back(std::move(id));
    }
    walk.erase(walk.begin());
    const std::string error = fmt::format("{}: {}", reason, job_id);
    for (std::size_t start = 0; start < walk.size(); start += kIdsPerStatement) {
        const std::size_t end = std::min(walk.size(), start + kIdsPerStatement);
        std::vector<std::string> chunk(walk.begin() + static_cast<std::ptrdiff_t>(start),
                                       walk.begin() + static_cast<std::ptrdiff_t>(end));
        auto pending =
            query_as(c, sql::jobs_pending_among_select_sql(dialect_of(c), std::move(chunk), ns), sql::read_job_record);
        if (!pending) return error_of(std::move(pending).error());
        for (auto& job : *pending) {
            job.error = error;
            KESTRO_TRY(end_job(c, std::move(job), JobStatus::Cancelled, now));
        }
    }
    return {};
}

template <class Store>
Result<bool> cancel_job(Store& store, const std::string& job_id, const Namespace& ns) {
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) -> Result<bool> {
        KESTRO_TRY(lock_job_row(c, job_id));
        auto job =
            query_one(c, sql::jobs_by_id_status_select_sql(dialect_of(c), job_id, JobStatus::Pending), sql::read_job_record);
        if (!job) return error_of(std::move(job).error());
        if (!*job || (ns && (*job)->namespace_ != ns)) return false;
        KESTRO_TRY(end_job(c, std::move(**job), JobStatus::Cancelled, now));
        // In the same transaction: a crash between the two can never leave dependents waiting.
        KESTRO_TRY(cancel_dependents_in(c, job_id, "dependency cancelled", ns, now));
        return true;
    });
}

template <class Store>
Status cancel_dependents(Store& store, const std::string& job_id, const std::string& reason, const Namespace& ns) {
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) -> Status { return cancel_dependents_in(c, job_id, reason, ns, now); });
}

template <class Store>
Result<bool> request_cancel(Store& store, const std::string& job_id, const Namespace& ns) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::jobs_update_cancel_requested_sql(dialect_of(c), 1, job_id, JobStatus::Running, ns));
    });
}

template <class Store>
Result<bool> is_cancel_requested(Store& store, const std::string& job_id, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Result<bool> {
        auto flag = query_one(c, sql::jobs_cancel_flag_select_sql(dialect_of(c), job_id), sql::read_job_cancel_flag);
        if (!flag) return error_of(std::move(flag).error());
        if (!*flag || (ns && (*flag)->namespace_ != ns)) return false;
        return (*flag)->cancel_requested;
    });
}

template <class Store>
Result<bool> requeue_job(Store& store, const std::string& job_id, std::int64_t now, const Namespace& ns) {
    return in_write(store, [&](auto& c) -> Result<bool> {
        sql::RequeueValues values;
        values.status = JobStatus::Pending;
        values.scheduled_at = now;
        auto changed =
            exec(c, sql::jobs_update_state_cancel_sql(dialect_of(c), values, job_id, JobStatus::Running, ns));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return false;
        KESTRO_TRY(delete_claim(c, job_id));
        return true;
    });
}

}  // namespace kestro::sql_store
