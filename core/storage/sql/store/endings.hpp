#pragma once
// How a job ends on both SQL stores: the archive move every ending goes through, the fenced endings
// of the result handler (complete, batch completion, retry, cancellation by request, the dead-letter
// move), the cascade to the jobs that wait on an ended job, and the bulk endings (expiry, revoke,
// purge). Each ending reads the job inside its own transaction and checks the dispatch's fence there:
// PostgreSQL locks the job rows it reads (FOR UPDATE), SQLite holds its write lock from BEGIN, so
// nothing can take the job over between the check and the write.
#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/storage/dead_letter_move.hpp"
#include "core/storage/job_notes.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/job_reads.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sql_store {

namespace endings_detail {

inline std::vector<std::string> ids_of(std::span<const Job> jobs) {
    std::vector<std::string> ids;
    ids.reserve(jobs.size());
    for (const auto& job : jobs) ids.push_back(job.id);
    return ids;
}

inline QueueError claim_lost(const std::string& job_id) { return QueueError::ExecutionClaimLost{job_id}; }

}  // namespace endings_detail

template <class C>
Status delete_claim(C& c, const std::string& job_id) {
    return exec_later(c, sql::execution_claims_delete_by_job_sql(dialect_of(c), job_id));
}

// Inside the caller's transaction: writes the finished job to the archive and removes it, its steps
// and its claim from the live tables.
template <class C>
Status insert_archived_job(C& c, const Job& job) {
    KESTRO_TRY(exec_later(c, insert_of(sql::insert_values(sql::ArchivedJobRow::from_job(job)))));
    KESTRO_TRY(exec_later(c, sql::jobs_delete_by_id_sql(dialect_of(c), job.id)));
    KESTRO_TRY(exec_later(c, sql::job_steps_delete_by_job_sql(dialect_of(c), job.id)));
    return delete_claim(c, job.id);
}

// The archive rows of finished jobs: PostgreSQL writes them in multi-row inserts, SQLite (in process,
// statements prepared once) one row at a time.
template <class C>
Status insert_archive_rows(C& c, const std::vector<Job>& jobs) {
    if constexpr (is_pg<C>) {
        if (jobs.size() > 1)
            return in_chunks(jobs, sql::kArchiveInsertBatchRows, [&](std::span<const Job> chunk) -> Status {
                std::vector<sql::ArchivedJobRow> rows;
                rows.reserve(chunk.size());
                for (const auto& job : chunk) rows.push_back(sql::ArchivedJobRow::from_job(job));
                return exec_later(c, sql::archived_jobs_insert_rows_sql_pg(rows));
            });
    }
    for (const auto& job : jobs) KESTRO_TRY(exec_later(c, insert_of(sql::insert_values(sql::ArchivedJobRow::from_job(job)))));
    return {};
}

// The archive move of many finished jobs, a few statements for the lot: the archive rows as
// insert_archive_rows writes them, the deletes by id lists.
template <class C>
Status insert_archived_jobs(C& c, const std::vector<Job>& jobs) {
    using namespace endings_detail;
    if (jobs.empty()) return {};
    if (jobs.size() == 1) return insert_archived_job(c, jobs.front());
    KESTRO_TRY(insert_archive_rows(c, jobs));
    return in_chunks(jobs, kIdsPerStatement, [&](std::span<const Job> chunk) -> Status {
        KESTRO_TRY(exec_later(c, sql::jobs_delete_by_ids_sql(dialect_of(c), ids_of(chunk))));
        KESTRO_TRY(exec_later(c, sql::job_steps_delete_by_job_ids_sql(dialect_of(c), ids_of(chunk))));
        return exec_later(c, sql::execution_claims_delete_by_job_ids_sql(dialect_of(c), ids_of(chunk)));
    });
}

// Sets the final status and completion time, then moves the job to the archive.
template <class C>
Status end_job(C& c, Job job, JobStatus status, std::int64_t now) {
    job.status = status;
    job.completed_at = now;
    return insert_archived_job(c, job);
}

// The job read whole inside the caller's transaction, whatever its status; PostgreSQL locks its row
// for the rest of the transaction, so a dequeue, a takeover or another ending waits for this one.
template <class C>
Result<std::optional<Job>> job_for_ending(C& c, const std::string& job_id) {
    if constexpr (is_pg<C>)
        return query_one(c, sql::jobs_by_ids_locked_select_sql(dialect_of(c), {job_id}), sql::read_job_record);
    else
        return query_one(c, sql::jobs_by_id_select_sql(dialect_of(c), job_id), sql::read_job_record);
}

// Whether `fence` still holds the job as read inside the ending's transaction: Running at the fence's
// attempt, in `ns` when given, and its claim (when the fence names an owner or an epoch and a claim
// row exists) the fence's owner and epoch. A missing claim passes, as the step commits' guard does:
// the maintenance forgets claims older than an hour while their jobs still run.
inline bool fence_holds(const Job& job, const EndingFence& fence, const std::optional<sql::ClaimFence>& claim,
                        const Namespace& ns) {
    if (ns && job.namespace_ != ns) return false;
    if (job.status != JobStatus::Running || job.retry_count != fence.attempt) return false;
    if (!claim || (!fence.owner && !fence.epoch)) return true;
    if (fence.owner && claim->worker_id != *fence.owner) return false;
    if (fence.epoch && claim->epoch && *fence.epoch != *claim->epoch) return false;
    return true;
}

// The job read whole while `fence` holds, else ExecutionClaimLost: the check every fenced ending makes
// first, in its own transaction.
template <class C>
Result<Job> fenced_job(C& c, const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    using namespace endings_detail;
    // The job (locked on PostgreSQL) and then its claim, read after the lock is held; PostgreSQL sends
    // both reads in one round trip.
    std::vector<std::string> ids{job_id};
    auto read = live_jobs_and_claims(c, ids, fence.owner || fence.epoch ? ids : std::vector<std::string>{});
    if (!read) return error_of(std::move(read).error());
    auto& [live, claims] = *read;
    const auto job = live.find(job_id);
    if (job == live.end()) return error_of(claim_lost(job_id));
    std::optional<sql::ClaimFence> claim;
    if (auto it = claims.find(job_id); it != claims.end()) claim = std::move(it->second);
    if (!fence_holds(job->second, fence, claim, ns)) return error_of(claim_lost(job_id));
    return std::move(job->second);
}

// Inside the caller's transaction: every Pending job that waits, directly or further down, on
// `job_id` (in `ns` when given) ends as Cancelled with "{reason}: {job_id}". The walk passes through
// jobs of any status; only the Pending ones end, read under a row lock on PostgreSQL so that one a
// dequeue takes meanwhile is left Running rather than archived under its worker.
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
    const auto lock = is_pg<C> ? sql::RowLock::ForUpdate : sql::RowLock::None;
    return in_chunks(walk, kIdsPerStatement, [&](std::span<const std::string> chunk) -> Status {
        auto pending = query_as(
            c, sql::jobs_pending_among_select_sql(dialect_of(c), {chunk.begin(), chunk.end()}, ns, lock),
            sql::read_job_record);
        if (!pending) return error_of(std::move(pending).error());
        for (auto& job : *pending) {
            job.status = JobStatus::Cancelled;
            job.completed_at = now;
            job.error = error;
        }
        return insert_archived_jobs(c, *pending);
    });
}

template <class Store>
Status complete_job(Store& store, const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                    const Namespace& ns) {
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) -> Status {
        auto job = fenced_job(c, job_id, fence, ns);
        if (!job) return error_of(std::move(job).error());
        job->result = std::move(result);
        return end_job(c, std::move(*job), JobStatus::Complete, now);
    });
}

namespace endings_detail {

// The metric rows of a batch's completions: PostgreSQL writes several in multi-row inserts.
template <class C>
Status insert_metrics(C& c, const std::vector<MetricEntry>& metrics) {
    if constexpr (is_pg<C>) {
        if (metrics.size() > 1)
            return in_chunks(metrics, sql::kArchiveInsertBatchRows, [&](std::span<const MetricEntry> chunk) {
                return exec_later(c, sql::task_metrics_insert_rows_sql_pg(chunk));
            });
    }
    for (const auto& metric : metrics) KESTRO_TRY(exec_later(c, insert_of(sql::insert_values(metric))));
    return {};
}

// `job` ended by the completion `done` at `now`: Complete with its result, and its metric row.
inline MetricEntry complete_with(Job& job, BatchCompletion& done, std::int64_t now) {
    job.status = JobStatus::Complete;
    job.completed_at = now;
    job.result = std::move(done.result);
    return MetricEntry{uuid_v7(), done.task_name, done.job_id, done.wall_time_ns, 0, true, now, job.namespace_};
}

// PostgreSQL, for distinct ids that fit one statement: the fence checks, the removal of the live rows and
// the archive and metric rows of the jobs that ended, in one statement whose text is the same for every
// batch, so that the connection plans it once; its answer is the ids that ended. With `breakers`, the
// breaker records of the entries' tasks are read in the same round trip, by key one task a statement
// (a batch mostly holds one task), whose plan is made once. The batch takes that round trip and the
// COMMIT, and each job row is changed once.
inline Result<std::vector<bool>> complete_batch_pg(postgres::PgConnection& c, const std::vector<BatchCompletion>& completions,
                                                   const Namespace& ns, std::int64_t now,
                                                   std::optional<BreakerReads>* breakers) {
    std::vector<std::string> tasks;
    if (breakers) {
        std::unordered_set<std::string> seen;
        for (const auto& done : completions)
            if (seen.insert(done.task_name).second) tasks.push_back(done.task_name);
    }
    std::vector<std::string> metric_ids;
    metric_ids.reserve(completions.size());
    for (std::size_t i = 0; i < completions.size(); ++i) metric_ids.push_back(uuid_v7());
    std::vector<sql::Statement> reads;
    reads.reserve(1 + tasks.size());
    reads.push_back(sql::jobs_complete_fenced_sql_pg(completions, std::move(metric_ids), now, ns));
    for (const auto& task : tasks)
        reads.push_back(sql::circuit_breakers_by_task_select_sql(sql::Dialect::Postgres, task));
    auto rows = c.query_all(reads);
    if (!rows) return error_of(std::move(rows).error());
    std::unordered_set<std::string> ended;
    ended.reserve((*rows)[0].size());
    for (const auto& row : (*rows)[0]) {
        auto id = sql::read_text_cell(row);
        if (!id) return error_of(std::move(id).error());
        ended.insert(std::move(*id));
    }
    if (breakers) {
        BreakerReads read;
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            auto& record = read[tasks[t]];
            if ((*rows)[t + 1].empty()) continue;
            auto row = sql::read_circuit_breaker_row((*rows)[t + 1].front());
            if (!row) return error_of(std::move(row).error());
            record = std::move(*row);
        }
        *breakers = std::move(read);
    }
    std::vector<bool> completed;
    completed.reserve(completions.size());
    for (const auto& done : completions) {
        if (ended.contains(done.job_id)) {
            completed.push_back(true);
            continue;
        }
        // Nothing was ended for it; an unfenced entry fails the batch, whose transaction then rolls
        // back the others.
        if (!done.fence) return error_of(QueueError::JobNotFound{done.job_id});
        completed.push_back(false);
    }
    return completed;
}

// complete_batch's body, inside the caller's transaction.
template <class C>
Result<std::vector<bool>> complete_batch_in(C& c, std::vector<BatchCompletion>& completions, const Namespace& ns,
                                            std::int64_t now, std::optional<BreakerReads>* breakers) {
    std::vector<std::string> ids;
    std::vector<std::string> fenced_ids;
    {
        std::unordered_set<std::string> seen;
        for (const auto& done : completions)
            if (seen.insert(done.job_id).second) {
                ids.push_back(done.job_id);
                if (done.fence && (done.fence->owner || done.fence->epoch)) fenced_ids.push_back(done.job_id);
            }
    }
    if constexpr (is_pg<C>) {
        if (ids.size() == completions.size() && ids.size() <= kIdsPerStatement)
            return complete_batch_pg(c, completions, ns, now, breakers);
    }
    auto read = live_jobs_and_claims(c, ids, fenced_ids);
    if (!read) return error_of(std::move(read).error());
    auto& [live, claims] = *read;

    std::vector<bool> completed;
    completed.reserve(completions.size());
    std::vector<Job> ended;
    std::vector<MetricEntry> metrics;
    for (auto& done : completions) {
        auto it = live.find(done.job_id);  // a job listed twice is gone after its first entry
        if (done.fence) {
            std::optional<sql::ClaimFence> claim;
            if (auto found = claims.find(done.job_id); found != claims.end()) claim = found->second;
            if (it == live.end() || !fence_holds(it->second, *done.fence, claim, ns)) {
                completed.push_back(false);
                continue;
            }
        } else if (it == live.end() || it->second.status != JobStatus::Running ||
                   (ns && it->second.namespace_ != ns)) {
            return error_of(QueueError::JobNotFound{done.job_id});
        }
        Job job = std::move(it->second);
        live.erase(it);
        metrics.push_back(complete_with(job, done, now));
        ended.push_back(std::move(job));
        completed.push_back(true);
    }
    KESTRO_TRY(insert_archived_jobs(c, ended));
    KESTRO_TRY(insert_metrics(c, metrics));
    return completed;
}

}  // namespace endings_detail

// One transaction for the batch, a few statements for all of it: the jobs read (and locked on
// PostgreSQL) by one id list, their claims by another, then one archive move and the metrics. A fenced
// entry the fence no longer holds is left out (false); an unfenced entry whose job is not Running (in
// `ns` when given) fails the whole batch with JobNotFound. PostgreSQL checks, removes and archives in
// one statement where the ids are distinct (complete_batch_pg), and reads the breaker records of the
// tasks into `breakers` when given; where it does not, `breakers` is left as it is. A batch failed as a
// deadlock victim runs again (see again_if_deadlock_victim): its reads are the only statements it waits
// on, and they come before any entry is used (its result moved into its archive row; the one-statement
// form copies the results into its binds).
template <class Store>
Result<std::vector<bool>> complete_batch(Store& store, std::vector<BatchCompletion> completions, const Namespace& ns,
                                         std::optional<BreakerReads>* breakers = nullptr) {
    using namespace endings_detail;
    if (completions.empty()) return std::vector<bool>{};
    const std::int64_t now = now_ms();
    return again_if_deadlock_victim([&](bool& victim) {
        return in_shared_write(store, [&](auto& c) -> Result<std::vector<bool>> {
            auto done = complete_batch_in(c, completions, ns, now, breakers);
            victim = !done && deadlock_victim(c);
            return done;
        });
    });
}

template <class Store>
Status retry_job(Store& store, const std::string& job_id, std::int64_t retry_at, const EndingFence& fence,
                 const Namespace& ns) {
    return in_write(store, [&](auto& c) -> Status {
        KESTRO_TRY(fenced_job(c, job_id, fence, ns));
        auto changed = exec(c, sql::jobs_update_retry_sql(dialect_of(c), JobStatus::Pending, retry_at, 1, std::nullopt,
                                                          std::nullopt, std::nullopt, job_id, ns));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return error_of(QueueError::JobNotFound{job_id});
        return delete_claim(c, job_id);
    });
}

template <class Store>
Status mark_cancelled(Store& store, const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) -> Status {
        auto job = fenced_job(c, job_id, fence, ns);
        if (!job) return error_of(std::move(job).error());
        job->error = "cancelled by request";
        KESTRO_TRY(end_job(c, std::move(*job), JobStatus::Cancelled, now));
        // In the same transaction: a crash between the two would leave the dependents waiting for ever
        // on a prerequisite that can no longer complete.
        return cancel_dependents_in(c, job_id, "dependency cancelled", ns, now);
    });
}

// With a fence: moves the job only while the fence holds, else ExecutionClaimLost. Without one: only
// while its row is still live; a job that already ended (or is gone) gets no entry, and its dependents
// are left to whoever ended it. Entry, Dead archive row and the dependents' cascade commit together.
template <class Store>
Status move_to_dead_letter(Store& store, const Job& job, const std::string& error,
                           const std::optional<std::string>& marker, bool shed,
                           const std::optional<EndingFence>& fence) {
    const std::int64_t failed_at = now_ms();
    const DeadJobEntry entry = dead_letter_entry(job, uuid_v7(), error, marker, shed, failed_at);
    const auto delivery = subscription_from_notes(job.notes);
    sql::OptText topic, subscription;
    if (delivery) {
        topic = delivery->first;
        subscription = delivery->second;
    }
    return in_write(store, [&](auto& c) -> Status {
        Job ended;
        if (fence) {
            auto row = fenced_job(c, job.id, *fence, std::nullopt);
            if (!row) return error_of(std::move(row).error());
            ended = std::move(*row);
        } else {
            auto row = job_for_ending(c, job.id);
            if (!row) return error_of(std::move(row).error());
            // A job another path already ended must not be counted dead a second time.
            if (!*row || is_terminal((*row)->status)) return {};
            ended = std::move(**row);
        }
        KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::DeadLetterRow::from_entry(entry, topic, subscription)))));
        ended.error = error;
        const Namespace job_ns = ended.namespace_;
        KESTRO_TRY(end_job(c, std::move(ended), JobStatus::Dead, failed_at));
        return cancel_dependents_in(c, job.id, "dependency failed", job_ns, failed_at);
    });
}

// The bulk endings: batches of at most 500 Pending jobs, each batch one transaction that ends its jobs
// as Cancelled with `reason`, archives them, and cancels the jobs that waited on them (they can no
// longer run; a crash in between must not leave them waiting for ever). PostgreSQL reads each batch
// with FOR NO KEY UPDATE SKIP LOCKED: a job a dequeue is taking at that moment is skipped, and every
// row read is locked and re-checked as Pending, so a job a worker just claimed is never ended under it.
// A job an enqueue is checking as a prerequisite (key-shared) is not skipped: its archive move waits
// for that enqueue, whose new dependent the cascade then finds.
// `select(dialect, lock)` renders the batch's candidate select.
template <class Store, class Select>
Result<std::uint64_t> end_pending_in_batches(Store& store, Select&& select, std::int64_t now,
                                             const std::string& reason) {
    std::uint64_t total = 0;
    for (;;) {
        std::size_t read = 0;
        auto batch = in_write(store, [&](auto& c) -> Result<std::uint64_t> {
            using C = std::remove_cvref_t<decltype(c)>;
            const auto lock = is_pg<C> ? sql::RowLock::ForNoKeyUpdateSkipLocked : sql::RowLock::None;
            auto jobs = query_as(c, select(dialect_of(c), lock), sql::read_job_record);
            if (!jobs) return error_of(std::move(jobs).error());
            read = jobs->size();
            std::erase_if(*jobs, [](const Job& job) { return job.status != JobStatus::Pending; });
            for (auto& job : *jobs) {
                job.status = JobStatus::Cancelled;
                job.completed_at = now;
                job.error = reason;
            }
            KESTRO_TRY(insert_archived_jobs(c, *jobs));
            // After the whole batch is archived, so a dependent in the batch itself is not ended twice;
            // and only for the jobs that have dependents at all.
            std::unordered_map<std::string, Namespace> ns_of;
            for (const auto& job : *jobs) ns_of.emplace(job.id, job.namespace_);
            std::vector<std::string> ids = endings_detail::ids_of(*jobs);
            KESTRO_TRY(in_chunks(ids, kIdsPerStatement, [&](std::span<const std::string> chunk) -> Status {
                auto waited_on = query_as(
                    c, sql::job_dependencies_prerequisites_among_select_sql(dialect_of(c), {chunk.begin(), chunk.end()}),
                    sql::read_text_cell);
                if (!waited_on) return error_of(std::move(waited_on).error());
                std::unordered_set<std::string> has_dependents(waited_on->begin(), waited_on->end());
                for (const auto& id : chunk)
                    if (has_dependents.contains(id))
                        KESTRO_TRY(cancel_dependents_in(c, id, "dependency cancelled", ns_of[id], now));
                return {};
            }));
            return static_cast<std::uint64_t>(jobs->size());
        });
        if (!batch) return batch;
        total += *batch;
        if (read < static_cast<std::size_t>(sql::kPurgeBatchSize)) return total;
    }
}

template <class Store>
Result<std::uint64_t> expire_pending_jobs(Store& store, std::int64_t now) {
    return end_pending_in_batches(
        store, [&](sql::Dialect d, sql::RowLock lock) { return sql::jobs_expired_pending_select_sql(d, now, lock); }, now,
        "expired");
}

template <class Store>
Result<std::uint64_t> revoke_task(Store& store, const std::string& task_name, const Namespace& ns) {
    return end_pending_in_batches(
        store,
        [&](sql::Dialect d, sql::RowLock lock) { return sql::jobs_by_status_task_select_sql(d, task_name, ns, lock); },
        now_ms(), "revoked");
}

template <class Store>
Result<std::uint64_t> purge_queue(Store& store, const std::string& queue, const Namespace& ns) {
    return end_pending_in_batches(
        store, [&](sql::Dialect d, sql::RowLock lock) { return sql::jobs_by_status_queue_select_sql(d, queue, ns, lock); },
        now_ms(), "purged");
}

}  // namespace kestro::sql_store
