#pragma once
// Execution claims: which dispatch holds a Running job, under which epoch. The first claim of a job
// wins (the job_id key); every new or renewed claim gets a fresh epoch, so results of a superseded
// attempt fail the fence. Also the hand-back of a job the scheduler could not run now.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/job.hpp"
#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/cancellation.hpp"
#include "core/storage/sql/store/reads.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/storage/sql/store/workers.hpp"
#include "core/util/clock.hpp"
#include "core/util/random.hpp"

namespace kestro::sql_store {

// Never negative, so it survives every signed column and wire field.
inline std::int64_t new_epoch() { return static_cast<std::int64_t>(random_u64() >> 1); }

// Claims sent in one multi-row statement at most.
inline constexpr std::size_t kClaimsPerStatement = 5000;

// Inside the caller's transaction: inserts the claims of jobs that have none and returns, per job
// id, the epoch of the claim written. SQLite writes them one by one under its write lock;
// PostgreSQL sends them in multi-row statements that report the rows they inserted.
inline Result<std::unordered_map<std::string, std::int64_t>> insert_claims(
    sqlite::SqliteConnection& c, std::span<const sql::ExecutionClaimRow> claims) {
    std::unordered_map<std::string, std::int64_t> written;
    for (const auto& claim : claims) {
        auto inserted = exec(c, sql::execution_claims_insert_if_absent_sql(sql::Dialect::Sqlite, claim));
        if (!inserted) return error_of(std::move(inserted).error());
        if (*inserted > 0) written.emplace(claim.job_id, *claim.epoch);
    }
    return written;
}
// PostgreSQL: the multi-row inserts of `claims` that report the rows they inserted, kClaimsPerStatement
// claims a statement.
inline std::vector<sql::Statement> claim_insert_statements(std::span<const sql::ExecutionClaimRow> claims) {
    std::vector<sql::Statement> statements;
    for (std::size_t start = 0; start < claims.size(); start += kClaimsPerStatement)
        statements.push_back(sql::execution_claims_batch_insert_returning_sql(
            claims.subspan(start, std::min(kClaimsPerStatement, claims.size() - start))));
    return statements;
}
// Adds the claims `rows` report inserted to `written` (job id -> epoch).
inline Status add_claimed(const std::vector<sql::Row>& rows, std::unordered_map<std::string, std::int64_t>& written) {
    for (const auto& row : rows) {
        auto claimed = sql::read_claimed_job(row);
        if (!claimed) return std::unexpected(std::move(claimed).error());
        if (claimed->epoch) written.emplace(std::move(claimed->job_id), *claimed->epoch);
    }
    return {};
}
inline Result<std::unordered_map<std::string, std::int64_t>> insert_claims(
    postgres::PgConnection& c, std::span<const sql::ExecutionClaimRow> claims) {
    std::unordered_map<std::string, std::int64_t> written;
    if (claims.empty()) return written;
    auto answers = c.query_all(claim_insert_statements(claims));
    if (!answers) return error_of(std::move(answers).error());
    for (const auto& rows : *answers) KESTRO_TRY(add_claimed(rows, written));
    return written;
}

// The epoch of the new claim, or nothing when the job already has one. The job itself is not looked
// at: the caller has just dequeued it.
template <class Store>
Result<std::optional<std::int64_t>> claim_execution(Store& store, const std::string& job_id, const std::string& owner) {
    return with_writer(store, [&](auto& c) -> Result<std::optional<std::int64_t>> {
        const std::int64_t epoch = new_epoch();
        auto inserted = exec(c, sql::execution_claims_insert_if_absent_sql(
                                    dialect_of(c), sql::ExecutionClaimRow{job_id, owner, now_ms(), epoch}));
        if (!inserted) return error_of(std::move(inserted).error());
        if (*inserted == 0) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(epoch);
    });
}

// The claim of a job the caller's take started (`job` as the take returned it), only while the job is
// still Running under that take; in place of a claim `owner` left on it before, never of another owner.
template <class Store>
Result<std::optional<std::int64_t>> claim_taken(Store& store, const Job& job, const std::string& owner) {
    if (!job.started_at) return std::optional<std::int64_t>{};
    return with_writer(store, [&](auto& c) -> Result<std::optional<std::int64_t>> {
        const std::int64_t epoch = new_epoch();
        auto written = exec(c, sql::execution_claims_take_raw_sql(dialect_of(c), job.id, owner, now_ms(), epoch,
                                                                  job.retry_count, *job.started_at));
        if (!written) return error_of(std::move(written).error());
        if (*written == 0) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(epoch);
    });
}

// The claims of `job_ids` for `owner`, each with a fresh epoch.
inline std::vector<sql::ExecutionClaimRow> claim_rows(const std::vector<std::string>& job_ids, const std::string& owner,
                                                      std::int64_t now) {
    std::vector<sql::ExecutionClaimRow> claims;
    claims.reserve(job_ids.size());
    for (const auto& id : job_ids) claims.push_back(sql::ExecutionClaimRow{id, owner, now, new_epoch()});
    return claims;
}

// Inside the caller's transaction: one entry per id, in order: the new claim's epoch, or nothing where
// the job already had a claim.
template <class C>
Result<std::vector<std::optional<std::int64_t>>> claim_in(C& c, const std::vector<std::string>& job_ids,
                                                          const std::string& owner, std::int64_t now) {
    using Out = std::vector<std::optional<std::int64_t>>;
    auto written = insert_claims(c, claim_rows(job_ids, owner, now));
    if (!written) return error_of(std::move(written).error());
    Out epochs;
    epochs.reserve(job_ids.size());
    for (const auto& id : job_ids) {
        auto it = written->find(id);
        if (it == written->end()) {
            epochs.emplace_back(std::nullopt);
        } else {
            epochs.emplace_back(it->second);
            written->erase(it);  // an id given twice is claimed once
        }
    }
    return epochs;
}

// One entry per id, in order: the new claim's epoch, or nothing where the job already had a claim.
template <class Store>
Result<std::vector<std::optional<std::int64_t>>> claim_execution_batch(Store& store,
                                                                       const std::vector<std::string>& job_ids,
                                                                       const std::string& owner) {
    if (job_ids.empty()) return std::vector<std::optional<std::int64_t>>{};
    const std::int64_t now = now_ms();
    return in_write(store, [&](auto& c) { return claim_in(c, job_ids, owner, now); });
}

// Moves the claim of `old_owner` to `new_owner` under a fresh epoch; nothing when `old_owner` no
// longer holds it. With `owner_stale_before`, also nothing while `old_owner`'s registry heartbeat is at or
// after it: a worker found dead by an earlier read of the registry may have stamped itself alive since,
// and then starts what it claimed once its claim reads as its own. The heartbeat is read in the
// transaction that moves the claim: SQLite's write lock keeps the stamp out until the move commits;
// PostgreSQL share-locks the row, waiting for a stamp being written and holding off the next until the
// commit. Either the stamp lands first and the claim stays, or the move lands first and the worker,
// which reads its claim only after its stamp, finds it taken. An owner already reaped from the registry
// has no row to lock: on PostgreSQL the take-over and the worker's registration both take the worker's
// entry lock first, so the registration either committed before the read or waits for the move.
template <class Store>
Result<std::optional<std::int64_t>> reclaim_execution(Store& store, const std::string& job_id,
                                                      const std::string& old_owner, const std::string& new_owner,
                                                      std::optional<std::int64_t> owner_stale_before) {
    auto move = [&](auto& c) -> Result<std::optional<std::int64_t>> {
        const std::int64_t epoch = new_epoch();
        auto changed = exec(c, sql::execution_claims_update_owner_sql(dialect_of(c), new_owner, now_ms(), epoch, job_id,
                                                                      old_owner));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(epoch);
    };
    if (!owner_stale_before) return with_writer(store, move);
    return in_write(store, [&](auto& c) -> Result<std::optional<std::int64_t>> {
        KESTRO_TRY(lock_worker_entry(c, old_owner));
        auto beat = query_one(c, sql::workers_heartbeat_locked_select_sql(dialect_of(c), old_owner),
                              sql::read_optional_i64_cell);
        if (!beat) return error_of(std::move(beat).error());
        if (*beat && **beat && ***beat >= *owner_stale_before) return std::optional<std::int64_t>{};
        return move(c);
    });
}

// A namespaced queue clears only the claims of its own jobs; another's job is left alone.
template <class Store>
Status clear_execution_claim(Store& store, const std::string& job_id, const Namespace& ns) {
    if (ns) {
        auto job = get_job(store, job_id, ns);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return {};
    }
    return with_writer(store, [&](auto& c) { return delete_claim(c, job_id); });
}

// Back to Pending at `scheduled_at`, whatever the status; the claim stays until it is cleared.
template <class Store>
Status reschedule_job(Store& store, const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns) {
    return with_writer(store, [&](auto& c) -> Status {
        auto changed = exec(c, sql::jobs_update_reschedule_sql(dialect_of(c), JobStatus::Pending, scheduled_at,
                                                               std::nullopt, std::nullopt, std::nullopt, job_id, ns));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return fail(QueueError::JobNotFound{job_id});
        return {};
    });
}

// Each job back to Pending at its `scheduled_at` with its claim deleted, in one transaction and only
// while its fence still holds it, as every ending checks it; per entry, in order, false (nothing written
// for it) once another dispatch has the job. The jobs are read (locked on PostgreSQL) and their claims
// with them, then the writes go with the COMMIT: PostgreSQL takes two round trips for a scheduler's whole
// handful of deferred jobs, where one job at a time took four each.
template <class Store>
Result<std::vector<bool>> hand_back_jobs(Store& store, const std::vector<JobHandBack>& jobs, const Namespace& ns) {
    std::vector<std::string> ids;
    std::vector<std::string> fenced_ids;
    for (const auto& back : jobs) {
        ids.push_back(back.job_id);
        if (back.fence.owner || back.fence.epoch) fenced_ids.push_back(back.job_id);
    }
    if (ids.empty()) return std::vector<bool>{};
    return in_write(store, [&](auto& c) -> Result<std::vector<bool>> {
        auto read = live_jobs_and_claims(c, ids, fenced_ids);
        if (!read) return error_of(std::move(read).error());
        const auto& [live, claims] = *read;
        std::vector<bool> out;
        out.reserve(jobs.size());
        for (const auto& back : jobs) {
            const auto job = live.find(back.job_id);
            std::optional<sql::ClaimFence> claim;
            if (auto it = claims.find(back.job_id); it != claims.end()) claim = it->second;
            const bool held = job != live.end() && fence_holds(job->second, back.fence, claim, ns);
            out.push_back(held);
            if (!held) continue;
            KESTRO_TRY(exec_later(c, sql::jobs_update_reschedule_sql(dialect_of(c), JobStatus::Pending,
                                                                    back.scheduled_at, std::nullopt, std::nullopt,
                                                                    std::nullopt, back.job_id, ns)));
            KESTRO_TRY(delete_claim(c, back.job_id));
        }
        return out;
    });
}

template <class Store>
Result<bool> hand_back_job(Store& store, const std::string& job_id, std::int64_t scheduled_at, const EndingFence& fence,
                           const Namespace& ns) {
    auto back = hand_back_jobs(store, {JobHandBack{job_id, scheduled_at, fence}}, ns);
    if (!back) return error_of(std::move(back).error());
    return back->front();
}

}  // namespace kestro::sql_store
