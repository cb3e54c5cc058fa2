/*
 * Ends, flags or requeues jobs on request, keyed by what state the job is in. A Pending job is
 * read, checked and ended at once, and its dependents go with it; a Running job is only marked,
 * and the mark is read back through is_cancel_requested. Requeue turns a Running job back to
 * Pending and drops its claim in the same write. Where a function returns a bool, false covers a
 * job that did not match, while a failed statement comes back as an error.
 */
#pragma once
// Cancellation: a Pending job cancelled together with the jobs that wait on it (in the one transaction
// that ends it), cancel requests for Running jobs, requeue.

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
#include "core/storage/sql/store/endings.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {

template <class Store>
Result<bool> cancel_job(Store& store, const std::string& job_id, const Namespace& ns) {
    // Read once, so the job and the dependents cancelled with it carry the same time.
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) -> Result<bool> {
        auto job = job_for_ending(c, job_id);
        if (!job) return error_of(std::move(job).error());
        // With ns unset the namespace is not compared; with it set, a job of another namespace
        // gives the same false as a missing one.
        if (!*job || (*job)->status != JobStatus::Pending || (ns && (*job)->namespace_ != ns)) return false;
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
        // Status and namespace are conditions of the UPDATE itself, so no separate read can go
        // stale before the write; a job that is still Pending gives false here.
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
        // No row matched, so the claim is left alone: it may belong to a dispatch this call has no
        // say over.
        if (*changed == 0) return false;
        // A claim left behind would block the next dispatch, since claim_execution inserts only
        // where the job has none.
        KESTRO_TRY(delete_claim(c, job_id));
        return true;
    });
}

}  // namespace kestro::sql_store
