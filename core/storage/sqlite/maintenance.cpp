// Maintenance sweeps: bulk endings in batches and stale locks.
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::sqlite {

namespace {

constexpr auto kSqlite = sql::Dialect::Sqlite;

struct Ended {
    std::string id;
    Namespace ns;
};

// Ends batches of the jobs `select` returns until a batch comes back short. Each batch is one
// transaction, which also cancels the ended jobs' dependents (they can no longer run): a crash in
// between must not leave them waiting for ever.
Result<std::uint64_t> end_in_batches(SqliteStorage& store, const std::function<sql::Statement()>& select,
                                     std::int64_t now, const std::string& reason) {
    std::uint64_t total = 0;
    for (;;) {
        auto batch = in_write(store, TxKind::Immediate, [&](SqliteConnection& c) -> Result<std::uint64_t> {
            auto jobs = query_as(c, select(), sql::read_job_record);
            if (!jobs) return error_of(std::move(jobs).error());
            std::vector<Ended> ended;
            for (const auto& job : *jobs) ended.push_back({job.id, job.namespace_});
            auto count = SqliteStorage::cancel_and_archive(c, std::move(*jobs), now, reason);
            if (!count) return count;
            // After the whole batch is archived, so a dependent in the batch itself is not ended twice.
            for (const auto& job : ended) KESTRO_TRY(end_dependents(c, job.id, "dependency cancelled", job.ns, now));
            return count;
        });
        if (!batch) return batch;
        total += *batch;
        if (*batch < static_cast<std::uint64_t>(sql::kPurgeBatchSize)) return total;
    }
}

}  // namespace

Result<std::uint64_t> SqliteStorage::cancel_and_archive(SqliteConnection& c, std::vector<Job> jobs, std::int64_t now,
                                                        const std::string& reason) {
    const auto n = jobs.size();
    for (auto& job : jobs) {
        job.error = reason;
        KESTRO_TRY(end_job(c, std::move(job), JobStatus::Cancelled, now));
    }
    return static_cast<std::uint64_t>(n);
}

Result<std::uint64_t> SqliteStorage::expire_pending_jobs(std::int64_t now) {
    return end_in_batches(*this, [&] { return sql::jobs_expired_pending_select_sql(kSqlite, now); }, now,
                          "expired before execution");
}

Result<std::uint64_t> SqliteStorage::revoke_task(const std::string& task_name, const Namespace& ns) {
    return end_in_batches(*this, [&] { return sql::jobs_by_status_task_select_sql(kSqlite, task_name, ns); }, now_ms(),
                          "revoked");
}

Result<std::uint64_t> SqliteStorage::purge_queue(const std::string& queue, const Namespace& ns) {
    return end_in_batches(*this, [&] { return sql::jobs_by_status_queue_select_sql(kSqlite, queue, ns); }, now_ms(),
                          "purged");
}

Result<std::uint64_t> SqliteStorage::reap_expired_locks(std::int64_t now) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::uint64_t> {
        auto n = exec(c, sql::distributed_locks_delete_expired_sql(kSqlite, now));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    });
}

}  // namespace kestro::sqlite
