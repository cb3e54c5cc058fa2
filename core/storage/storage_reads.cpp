// Facade: job reads, listings and statistics.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace kestro {

// Answers questions about jobs: single reads, listings, dependency links, errors and counts, with
// update_progress as the one write. Listings come in pairs, one paging by offset and one by
// cursor. For the plain pair, Redis uses its own methods, while the SQL stores go through the
// filtered pair with the extra filters unset, so both kinds of listing share one backend call
// there. The remaining methods forward their arguments unchanged.
Result<std::optional<Job>> Storage::get_job(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.get_job(job_id, ns); });
}

// On the SQL stores this is list_jobs_filtered with four filters left out, so a change to that
// method's filtering or order shows here too. Redis is sent to its own list_jobs instead.
Result<std::vector<Job>> Storage::list_jobs(std::optional<JobStatus> status, const std::optional<std::string>& queue,
                                            const std::optional<std::string>& task_name, std::int64_t limit,
                                            std::int64_t offset, const Namespace& ns) {
    // std::get_if gives null when another backend is active, which makes this the test as well as
    // the access. The variant holds a shared_ptr, so the result is a pointer to a pointer and
    // needs the extra dereference before the call.
    if (auto* r = std::get_if<std::shared_ptr<redis::RedisStorage>>(&backend_))
        return (*r)->list_jobs(status, queue, task_name, limit, offset, ns);
    // The four empty values stand for metadata_like, error_like, created_after and created_before,
    // in that order. A filter added to list_jobs_filtered needs a matching empty value here.
    return list_jobs_filtered(status, queue, task_name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, limit,
                              offset, ns);
}

// Follows the same split as list_jobs but continues from a cursor, so jobs added or removed
// between pages do not shift the position as they would with an offset. The first page has no
// cursor to pass, which is why it is optional.
Result<std::vector<Job>> Storage::list_jobs_after(std::optional<JobStatus> status,
                                                  const std::optional<std::string>& queue,
                                                  const std::optional<std::string>& task_name, std::int64_t limit,
                                                  const std::optional<KeysetCursor>& cursor, const Namespace& ns) {
    if (auto* r = std::get_if<std::shared_ptr<redis::RedisStorage>>(&backend_))
        return (*r)->list_jobs_after(status, queue, task_name, limit, cursor, ns);
    return list_jobs_filtered_after(status, queue, task_name, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    limit, cursor, ns);
}

// Absent filters reach the backend as absent, distinct from an empty string or a zero time. The
// neighbouring optionals share types, metadata_like with error_like and created_after with
// created_before, so swapping two of them still compiles and only changes the result; keep their
// order when editing this call or its callers.
Result<std::vector<Job>> Storage::list_jobs_filtered(
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    std::int64_t offset, const Namespace& ns) {
    return visit([&](auto& s) {
        return s.list_jobs_filtered(status, queue, task_name, metadata_like, error_like, created_after, created_before,
                                    limit, offset, ns);
    });
}

// Takes the same filters in the same order as list_jobs_filtered, with a cursor in place of the
// offset. Keep the two parameter lists in step, since list_jobs and list_jobs_after rely on them
// in the same way. The filters should stay the same from page to page, because a cursor marks a
// place in one particular listing.
Result<std::vector<Job>> Storage::list_jobs_filtered_after(
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    const std::optional<KeysetCursor>& cursor, const Namespace& ns) {
    return visit([&](auto& s) {
        return s.list_jobs_filtered_after(status, queue, task_name, metadata_like, error_like, created_after,
                                          created_before, limit, cursor, ns);
    });
}

Result<std::vector<Job>> Storage::list_archived(std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return visit([&](auto& s) { return s.list_archived(limit, offset, ns); });
}

Result<std::vector<Job>> Storage::list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                      const Namespace& ns) {
    return visit([&](auto& s) { return s.list_archived_after(limit, cursor, ns); });
}

Result<QueueStats> Storage::stats(const Namespace& ns) {
    return visit([&](auto& s) { return s.stats(ns); });
}

Result<QueueStats> Storage::stats_by_queue(const std::string& queue, const Namespace& ns) {
    return visit([&](auto& s) { return s.stats_by_queue(queue, ns); });
}

// Look queues up with find: operator[] on the returned map would add a missing queue with default
// figures.
Result<std::unordered_map<std::string, QueueStats>> Storage::stats_all_queues(const Namespace& ns) {
    return visit([&](auto& s) { return s.stats_all_queues(ns); });
}

Result<std::int64_t> Storage::count_running_by_task(const std::string& task_name, const Namespace& ns) {
    return visit([&](auto& s) { return s.count_running_by_task(task_name, ns); });
}

Result<std::int64_t> Storage::count_running_by_queue(const std::string& queue, const Namespace& ns) {
    return visit([&](auto& s) { return s.count_running_by_queue(queue, ns); });
}

// The only query here without a Namespace, so its figure cannot be limited to one and need not
// match per-namespace numbers from stats_by_queue.
Result<std::int64_t> Storage::count_pending_by_queue(const std::string& queue) {
    return visit([&](auto& s) { return s.count_pending_by_queue(queue); });
}

Result<std::vector<std::string>> Storage::get_dependents(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.get_dependents(job_id, ns); });
}

Result<std::vector<std::string>> Storage::get_dependencies(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.get_dependencies(job_id, ns); });
}

Result<std::vector<JobError>> Storage::get_job_errors(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.get_job_errors(job_id, ns); });
}

// The progress value is passed on without a range check, so any limit on it has to come from the
// caller or the backend.
Status Storage::update_progress(const std::string& job_id, std::int32_t progress, const Namespace& ns) {
    return visit([&](auto& s) { return s.update_progress(job_id, progress, ns); });
}

}  // namespace kestro
