#pragma once
// Reads of jobs by id, live or archived, and of their claims, shared by the operations of both SQL stores.
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/store/store_ops.hpp"

namespace kestro::sql_store {

// The job in `jobs`, read whole, whatever its status.
template <class C>
Result<std::optional<Job>> live_job(C& c, const std::string& job_id) {
    return query_one(c, sql::jobs_by_id_select_sql(dialect_of(c), job_id), sql::read_job_record);
}

// Adds the jobs of `rows` (read whole) to `found`, keyed by id.
inline Status add_jobs(const std::vector<sql::Row>& rows, std::unordered_map<std::string, Job>& found) {
    for (const auto& row : rows) {
        auto job = sql::read_job_record(row);
        if (!job) return std::unexpected(std::move(job).error());
        std::string id = job->id;
        found.emplace(std::move(id), std::move(*job));
    }
    return {};
}

// Adds the claims of `rows` (job id, owner and epoch) to `claims`, keyed by job id.
inline Status add_claim_fences(const std::vector<sql::Row>& rows,
                               std::unordered_map<std::string, sql::ClaimFence>& claims) {
    for (const auto& row : rows) {
        auto claim = sql::read_job_claim_fence(row);
        if (!claim) return std::unexpected(std::move(claim).error());
        claims.emplace(std::move(claim->job_id), std::move(claim->fence));
    }
    return {};
}

// Live jobs read whole by id list, a statement per kIdsPerStatement ids, keyed by id (PostgreSQL locks
// their rows); an id not found is absent.
template <class C>
Result<std::unordered_map<std::string, Job>> live_jobs_by_id(C& c, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, Job> found;
    Status read = in_chunks(ids, kIdsPerStatement, [&](std::span<const std::string> chunk) -> Status {
        auto rows = query(c, sql::jobs_by_ids_locked_select_sql(dialect_of(c), {chunk.begin(), chunk.end()}));
        if (!rows) return error_of(std::move(rows).error());
        return add_jobs(*rows, found);
    });
    if (!read) return std::unexpected(std::move(read).error());
    return found;
}

// The claims (owner and epoch) of the jobs among `ids` that have one, keyed by job id.
template <class C>
Result<std::unordered_map<std::string, sql::ClaimFence>> claim_fences_by_job(C& c, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, sql::ClaimFence> claims;
    Status read = in_chunks(ids, kIdsPerStatement, [&](std::span<const std::string> chunk) -> Status {
        auto rows = query(c, sql::execution_claims_fences_select_sql(dialect_of(c), {chunk.begin(), chunk.end()}));
        if (!rows) return error_of(std::move(rows).error());
        return add_claim_fences(*rows, claims);
    });
    if (!read) return std::unexpected(std::move(read).error());
    return claims;
}

// The live jobs among `ids` (locked on PostgreSQL) and the claims of the jobs among `fenced_ids`, as
// live_jobs_by_id and claim_fences_by_job read them; PostgreSQL sends both reads in one round trip
// when each fits one statement.
template <class C>
Result<std::pair<std::unordered_map<std::string, Job>, std::unordered_map<std::string, sql::ClaimFence>>>
live_jobs_and_claims(C& c, const std::vector<std::string>& ids, const std::vector<std::string>& fenced_ids) {
    std::pair<std::unordered_map<std::string, Job>, std::unordered_map<std::string, sql::ClaimFence>> out;
    if constexpr (is_pg<C>) {
        if (!ids.empty() && !fenced_ids.empty() && ids.size() <= kIdsPerStatement &&
            fenced_ids.size() <= kIdsPerStatement) {
            const sql::Statement both[] = {
                render_on(c, sql::jobs_by_ids_locked_select_sql(dialect_of(c), ids)),
                render_on(c, sql::execution_claims_fences_select_sql(dialect_of(c), fenced_ids))};
            auto rows = c.query_all(both);
            if (!rows) return std::unexpected(std::move(rows).error());
            KESTRO_TRY(add_jobs((*rows)[0], out.first));
            KESTRO_TRY(add_claim_fences((*rows)[1], out.second));
            return out;
        }
    }
    auto jobs = live_jobs_by_id(c, ids);
    if (!jobs) return std::unexpected(std::move(jobs).error());
    auto claims = claim_fences_by_job(c, fenced_ids);
    if (!claims) return std::unexpected(std::move(claims).error());
    out.first = std::move(*jobs);
    out.second = std::move(*claims);
    return out;
}

// The archived job, read whole.
template <class C>
Result<std::optional<Job>> archived_job(C& c, const std::string& job_id) {
    return query_one(c, sql::archived_jobs_by_id_select_sql(dialect_of(c), job_id), sql::read_archived_job);
}

// How many of `ids` are archived with a status other than Complete.
template <class C>
Result<std::int64_t> archived_count_not_complete(C& c, std::vector<std::string> ids) {
    auto rows = c.query(sql::archived_jobs_count_ids_not_status_sql(dialect_of(c), std::move(ids)));
    if (!rows) return error_of(std::move(rows).error());
    if (rows->empty()) return 0;
    sql::RowReader r(rows->front(), 1);
    const std::int64_t n = r.i64();
    KESTRO_TRY(r.status());
    return n;
}

}  // namespace kestro::sql_store
