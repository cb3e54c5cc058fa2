#pragma once
// The searches of the maintenance tick for Running jobs that nobody will finish: past their time
// limit, claimed by a dead owner, never claimed, or claimed by an earlier life of the same owner;
// and the purge of old claims.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/storage/records.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/store/job_reads.hpp"
#include "core/storage/sql/store/store_ops.hpp"

namespace kestro::sql_store {

// Job ids per orphan read: SQLite binds one parameter per id.
inline constexpr std::size_t kOrphanIdsPerStatement = 500;

// The claims of `jobs`, by job id, read on the connection that read the jobs.
template <class C>
Result<std::unordered_map<std::string, sql::ClaimFence>> claims_of(C& c, const std::vector<Job>& jobs) {
    std::vector<std::string> ids;
    ids.reserve(jobs.size());
    for (const auto& job : jobs) ids.push_back(job.id);
    return claim_fences_by_job(c, ids);
}

// The claims are read in the jobs' own snapshot: each belongs to the attempt the job row shows.
template <class Store>
Result<std::vector<TimedOutJob>> timed_out_jobs(Store& store, std::int64_t now, const Namespace& ns) {
    using Out = std::vector<TimedOutJob>;
    return in_read(store, [&](auto& c) -> Result<Out> {
        auto jobs = query_as(c, sql::jobs_timed_out_select_sql(dialect_of(c), now, ns), sql::read_job_no_payload);
        if (!jobs) return error_of(std::move(jobs).error());
        // A job without a positive time limit has no deadline at all.
        std::erase_if(*jobs, [](const Job& job) { return !attempt_deadline(job); });
        auto claims = claims_of(c, *jobs);
        if (!claims) return error_of(std::move(claims).error());
        Out out;
        out.reserve(jobs->size());
        for (auto& job : *jobs) {
            TimedOutJob t{std::move(job), std::nullopt, std::nullopt};
            if (auto claim = claims->find(t.job.id); claim != claims->end()) {
                t.owner = claim->second.worker_id;
                t.epoch = claim->second.epoch;
            }
            out.push_back(std::move(t));
        }
        return out;
    });
}

// Running jobs whose claim belongs to none of `live_owners`, each with the owner of its claim.
template <class Store>
Result<std::vector<OrphanedJob>> orphaned_jobs(Store& store, const std::vector<std::string>& live_owners,
                                               const Namespace& ns) {
    using Out = std::vector<OrphanedJob>;
    // No live owner at all would make every claim an orphan; that reading is never trusted.
    if (live_owners.empty()) return Out{};
    return with_conn(store, [&](auto& c) -> Result<Out> {
        auto claims =
            query_as(c, sql::execution_claims_orphaned_select_sql(dialect_of(c), live_owners), sql::read_claim_owner);
        if (!claims) return error_of(std::move(claims).error());
        std::unordered_map<std::string, std::string> owner_of;
        std::vector<std::string> ids;
        for (auto& claim : *claims) {
            ids.push_back(claim.job_id);
            owner_of.emplace(std::move(claim.job_id), std::move(claim.worker_id));
        }
        Out out;
        for (std::size_t start = 0; start < ids.size(); start += kOrphanIdsPerStatement) {
            const auto end = std::min(ids.size(), start + kOrphanIdsPerStatement);
            std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                           ids.begin() + static_cast<std::ptrdiff_t>(end));
            auto jobs =
                query_as(c, sql::jobs_orphaned_select_sql(dialect_of(c), std::move(chunk), ns), sql::read_job_no_payload);
            if (!jobs) return error_of(std::move(jobs).error());
            for (auto& job : *jobs) {
                std::string owner = owner_of[job.id];
                out.push_back(OrphanedJob{std::move(job), std::move(owner)});
            }
        }
        return out;
    });
}

// Running jobs started before `started_before` that hold no claim at all.
template <class Store>
Result<std::vector<Job>> unclaimed_running_jobs(Store& store, std::int64_t started_before, const Namespace& ns) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::jobs_unclaimed_running_select_sql(dialect_of(c), started_before, ns),
                        sql::read_job_no_payload);
    });
}

// Running jobs whose claim `owner` took before `claimed_before`, each with its claim's epoch, read
// after the job: a job whose claim went to another owner in between is left out.
template <class Store>
Result<std::vector<HeldJob>> running_jobs_claimed_before(Store& store, const std::string& owner,
                                                         std::int64_t claimed_before, const Namespace& ns) {
    using Out = std::vector<HeldJob>;
    return in_read(store, [&](auto& c) -> Result<Out> {
        auto jobs = query_as(c, sql::jobs_claimed_before_select_sql(dialect_of(c), owner, claimed_before, ns),
                             sql::read_job_no_payload);
        if (!jobs) return error_of(std::move(jobs).error());
        auto claims = claims_of(c, *jobs);
        if (!claims) return error_of(std::move(claims).error());
        Out out;
        for (auto& job : *jobs) {
            auto claim = claims->find(job.id);
            if (claim == claims->end() || claim->second.worker_id != owner) continue;
            out.push_back(HeldJob{std::move(job), claim->second.epoch});
        }
        return out;
    });
}

// Claims taken before `cutoff`; one taken exactly at it stays.
template <class Store>
Result<std::uint64_t> purge_execution_claims(Store& store, std::int64_t cutoff) {
    return with_conn(store, [&](auto& c) -> Result<std::uint64_t> {
        auto n = exec(c, sql::execution_claims_delete_stale_sql(dialect_of(c), cutoff));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    });
}

}  // namespace kestro::sql_store
