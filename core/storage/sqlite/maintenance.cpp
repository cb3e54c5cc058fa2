// Maintenance sweeps: bulk endings in batches, time-out and orphan detection, stale locks and claims.
#include <unordered_map>

#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/store/endings.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::sqlite {

namespace {

constexpr auto kSqlite = sql::Dialect::Sqlite;
constexpr std::size_t kIdsPerStatement = 500;

}  // namespace

Result<std::uint64_t> SqliteStorage::expire_pending_jobs(std::int64_t now) {
    return sql_store::expire_pending_jobs(*this, now);
}

Result<std::uint64_t> SqliteStorage::revoke_task(const std::string& task_name, const Namespace& ns) {
    return sql_store::revoke_task(*this, task_name, ns);
}

Result<std::uint64_t> SqliteStorage::purge_queue(const std::string& queue, const Namespace& ns) {
    return sql_store::purge_queue(*this, queue, ns);
}

Result<std::vector<Job>> SqliteStorage::timed_out_jobs(std::int64_t now, const Namespace& ns) {
    auto jobs = with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::jobs_timed_out_select_sql(kSqlite, now, ns), sql::read_job_no_payload);
    });
    if (!jobs) return jobs;
    // A job without a positive time limit has no deadline at all.
    std::erase_if(*jobs, [](const Job& job) { return job.timeout_ms <= 0; });
    return jobs;
}

Result<std::vector<OrphanedJob>> SqliteStorage::orphaned_jobs(const std::vector<std::string>& live_owners,
                                                              const Namespace& ns) {
    using Out = std::vector<OrphanedJob>;
    // No live owner at all would make every claim an orphan; that reading is never trusted.
    if (live_owners.empty()) return Out{};
    return with_connection(*this, [&](SqliteConnection& c) -> Result<Out> {
        auto claims = query_as(c, sql::execution_claims_orphaned_select_sql(kSqlite, live_owners), sql::read_claim_owner);
        if (!claims) return error_of(std::move(claims).error());
        std::unordered_map<std::string, std::string> owner_of;
        std::vector<std::string> ids;
        for (auto& claim : *claims) {
            ids.push_back(claim.job_id);
            owner_of.emplace(std::move(claim.job_id), std::move(claim.worker_id));
        }
        Out out;
        for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
            const auto end = std::min(ids.size(), start + kIdsPerStatement);
            std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                           ids.begin() + static_cast<std::ptrdiff_t>(end));
            auto jobs = query_as(c, sql::jobs_orphaned_select_sql(kSqlite, std::move(chunk), ns), sql::read_job_no_payload);
            if (!jobs) return error_of(std::move(jobs).error());
            for (auto& job : *jobs) {
                std::string owner = owner_of[job.id];
                out.push_back(OrphanedJob{std::move(job), std::move(owner)});
            }
        }
        return out;
    });
}

Result<std::vector<Job>> SqliteStorage::unclaimed_running_jobs(std::int64_t started_before, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::jobs_unclaimed_running_select_sql(kSqlite, started_before, ns), sql::read_job_no_payload);
    });
}

Result<std::vector<Job>> SqliteStorage::running_jobs_claimed_before(const std::string& owner,
                                                                    std::int64_t claimed_before, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::jobs_claimed_before_select_sql(kSqlite, owner, claimed_before, ns),
                        sql::read_job_no_payload);
    });
}

Result<std::uint64_t> SqliteStorage::reap_expired_locks(std::int64_t now) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::uint64_t> {
        auto n = exec(c, sql::distributed_locks_delete_expired_sql(kSqlite, now));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    });
}

Result<std::uint64_t> SqliteStorage::purge_execution_claims(std::int64_t cutoff) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::uint64_t> {
        auto n = exec(c, sql::execution_claims_delete_stale_sql(kSqlite, cutoff));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    });
}

}  // namespace kestro::sqlite
