// Cancelling Pending jobs and the jobs that wait on them, cancel requests for Running jobs, requeue.
#include <unordered_set>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {

// SQLite's default cap on bound parameters is 32766; stay well below it with room for the other binds.
constexpr std::size_t kIdsPerStatement = 500;

}  // namespace

Result<bool> SqliteStorage::cancel_job(const std::string& job_id, const Namespace& ns) {
    const std::int64_t now = now_ms();
    // The job and its waiting dependents end in one transaction: a crash in between must not leave the
    // dependents waiting for ever.
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<bool> {
        auto job = query_one(c, sql::jobs_by_id_status_select_sql(sql::Dialect::Sqlite, job_id, JobStatus::Pending),
                             sql::read_job_record);
        if (!job) return error_of(std::move(job).error());
        if (!*job || (ns && (*job)->namespace_ != ns)) return false;
        KESTRO_TRY(end_job(c, std::move(**job), JobStatus::Cancelled, now));
        KESTRO_TRY(end_dependents(c, job_id, "dependency cancelled", ns, now));
        return true;
    });
}

Status end_dependents(SqliteConnection& c, const std::string& job_id, const std::string& reason, const Namespace& ns,
                      std::int64_t now) {
    // Breadth first over the dependency rows, whatever the status of the jobs passed on the way.
    std::vector<std::string> walk{job_id};
    std::unordered_set<std::string> seen{job_id};
    for (std::size_t i = 0; i < walk.size(); ++i) {
        auto dependents =
            query_as(c, sql::job_dependencies_dependent_ids_select_sql(sql::Dialect::Sqlite, walk[i]), sql::read_text_cell);
        if (!dependents) return error_of(std::move(dependents).error());
        for (auto& id : *dependents)
            if (seen.insert(id).second) walk.push_back(std::move(id));
    }
    walk.erase(walk.begin());
    if (walk.empty()) return {};

    const std::string error = fmt::format("{}: {}", reason, job_id);
    // In chunks: a long chain of dependents must not run into the bound-parameter limit.
    for (std::size_t start = 0; start < walk.size(); start += kIdsPerStatement) {
        const std::size_t end = std::min(walk.size(), start + kIdsPerStatement);
        std::vector<std::string> chunk(walk.begin() + static_cast<std::ptrdiff_t>(start),
                                       walk.begin() + static_cast<std::ptrdiff_t>(end));
        auto pending = query_as(c, sql::jobs_pending_among_select_sql(sql::Dialect::Sqlite, std::move(chunk), ns),
                                sql::read_job_record);
        if (!pending) return error_of(std::move(pending).error());
        for (auto& job : *pending) {
            job.error = error;
            KESTRO_TRY(end_job(c, std::move(job), JobStatus::Cancelled, now));
        }
    }
    return {};
}

Status SqliteStorage::cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns) {
    const std::int64_t now = now_ms();
    return in_write(*this, TxKind::Immediate,
                    [&](SqliteConnection& c) { return end_dependents(c, job_id, reason, ns, now); });
}

Result<bool> SqliteStorage::request_cancel(const std::string& job_id, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        auto changed =
            exec(c, sql::jobs_update_cancel_requested_sql(sql::Dialect::Sqlite, 1, job_id, JobStatus::Running, ns));
        if (!changed) return error_of(std::move(changed).error());
        return *changed > 0;
    });
}

Result<bool> SqliteStorage::is_cancel_requested(const std::string& job_id, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        auto flag = query_one(c, sql::jobs_cancel_flag_select_sql(sql::Dialect::Sqlite, job_id), sql::read_job_cancel_flag);
        if (!flag) return error_of(std::move(flag).error());
        if (!*flag || (ns && (*flag)->namespace_ != ns)) return false;
        return (*flag)->cancel_requested;
    });
}

Result<bool> SqliteStorage::requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns) {
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<bool> {
        sql::RequeueValues values;
        values.status = JobStatus::Pending;
        values.scheduled_at = now;
        auto changed = exec(c, sql::jobs_update_state_cancel_sql(sql::Dialect::Sqlite, values, job_id,
                                                                 JobStatus::Running, ns));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return false;
        KESTRO_TRY(delete_claim(c, job_id));
        return true;
    });
}

}  // namespace kestro::sqlite
