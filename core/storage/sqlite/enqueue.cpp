// Enqueue: a job row and its dependency rows, after checking that every prerequisite can still finish.
#include "core/model/job_status.hpp"
#include "core/storage/job_notes.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sqlite {

namespace {

constexpr std::size_t kInsertChunk = 50;

QueueError dependency_refused() {
    return QueueError::DependencyNotFound{"dependency not found or already dead/cancelled"};
}

Status insert_dependency(SqliteConnection& c, const std::string& job_id, const std::string& prerequisite) {
    const std::string id = uuid_v7();
    KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::JobDependencyRow{id, job_id, prerequisite}))));
    return {};
}

}  // namespace

Status SqliteStorage::check_dependency(SqliteConnection& c, const std::string& prerequisite, const Namespace& ns) {
    auto live = live_job(c, prerequisite);
    if (!live) return std::unexpected(std::move(live).error());
    if (*live) {
        const Job& job = **live;
        if (job.status == JobStatus::Dead || job.status == JobStatus::Cancelled || job.namespace_ != ns)
            return fail(dependency_refused());
        return {};
    }
    auto archived = archived_job(c, prerequisite);
    if (!archived) return std::unexpected(std::move(archived).error());
    if (!*archived || (*archived)->status != JobStatus::Complete || (*archived)->namespace_ != ns)
        return fail(dependency_refused());
    return {};
}

Status SqliteStorage::insert_job_with_dependencies(SqliteConnection& c, const Job& job,
                                                   const std::vector<std::string>& depends_on) {
    const auto delivery = subscription_from_notes(job.notes);
    sql::OptText topic, subscription;
    if (delivery) {
        topic = delivery->first;
        subscription = delivery->second;
    }
    KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::NewJobRow::from_job(job, topic, subscription)))));
    for (const auto& prerequisite : depends_on) KESTRO_TRY(insert_dependency(c, job.id, prerequisite));
    return {};
}

Result<bool> SqliteStorage::dependencies_satisfied(SqliteConnection& c, const std::string& job_id) {
    auto prerequisites =
        query_as(c, sql::job_dependencies_prerequisites_select_sql(sql::Dialect::Sqlite, job_id), sql::read_text_cell);
    if (!prerequisites) return std::unexpected(std::move(prerequisites).error());
    if (prerequisites->empty()) return true;
    auto live = query_one(c, sql::jobs_count_ids_not_status_sql(sql::Dialect::Sqlite, *prerequisites, JobStatus::Complete),
                          sql::read_count_cell);
    if (!live) return std::unexpected(std::move(live).error());
    auto archived = archived_count_not_complete(c, *prerequisites);
    if (!archived) return std::unexpected(std::move(archived).error());
    return live->value_or(0) + *archived == 0;
}

Result<Job> SqliteStorage::enqueue(NewJob request) {
    const std::vector<std::string> depends_on = request.depends_on;
    Job job = Job::from_new(std::move(request));
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<Job> {
        for (const auto& prerequisite : depends_on) KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
        KESTRO_TRY(insert_job_with_dependencies(c, job, depends_on));
        return job;
    });
}

Result<std::vector<Job>> SqliteStorage::enqueue_batch(std::vector<NewJob> requests) {
    std::vector<std::vector<std::string>> depends_on;
    std::vector<Job> jobs;
    depends_on.reserve(requests.size());
    jobs.reserve(requests.size());
    for (auto& request : requests) {
        depends_on.push_back(request.depends_on);
        jobs.push_back(Job::from_new(std::move(request)));
    }
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<std::vector<Job>> {
        for (std::size_t i = 0; i < jobs.size(); ++i)
            for (const auto& prerequisite : depends_on[i]) KESTRO_TRY(check_dependency(c, prerequisite, jobs[i].namespace_));
        for (std::size_t start = 0; start < jobs.size(); start += kInsertChunk) {
            const std::size_t end = std::min(jobs.size(), start + kInsertChunk);
            KESTRO_TRY(in_savepoint(c, 1, [&]() -> Status {
                for (std::size_t i = start; i < end; ++i) KESTRO_TRY(insert_job_with_dependencies(c, jobs[i], {}));
                return {};
            }));
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            for (const auto& prerequisite : depends_on[i]) KESTRO_TRY(insert_dependency(c, jobs[i].id, prerequisite));
        }
        return jobs;
    });
}

}  // namespace kestro::sqlite
