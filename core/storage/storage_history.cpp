// Facade: task logs, metrics, replay history and periodic tasks.
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace kestro {

// Forwards logs, metrics, replay history and periodic tasks to the active backend without changing
// arguments or results. Log and metric calls carry a Namespace; the replay and periodic calls take
// none. A scheduler asks due_periodic_tasks for entries at a given time, then passes an entry to
// fire_periodic together with its job and next run, while update_periodic_schedule writes the run
// times by name without a job.
Status Storage::write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                               const std::string& message, const std::optional<std::string>& extra, const Namespace& ns) {
    return visit([&](auto& s) { return s.write_task_log(job_id, task_name, level, message, extra, ns); });
}

Result<std::vector<LogEntry>> Storage::get_task_logs(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.get_task_logs(job_id, ns); });
}

Result<std::vector<LogEntry>> Storage::query_task_logs(const std::optional<std::string>& task_name,
                                                       const std::optional<std::string>& level, std::int64_t since,
                                                       std::int64_t limit, const Namespace& ns) {
    return visit([&](auto& s) { return s.query_task_logs(task_name, level, since, limit, ns); });
}

Result<std::vector<MetricEntry>> Storage::get_metrics(const std::optional<std::string>& task_name, std::int64_t since,
                                                      const Namespace& ns) {
    return visit([&](auto& s) { return s.get_metrics(task_name, since, ns); });
}

// Result and error are separate optionals for each of the two runs, so an absent value stays
// distinct from an empty one and no combination is rejected here.
Status Storage::record_replay(const std::string& original_job_id, const std::string& replay_job_id,
                              const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                              const std::optional<std::string>& original_error,
                              const std::optional<std::string>& replay_error) {
    return visit([&](auto& s) {
        return s.record_replay(original_job_id, replay_job_id, original_result, replay_result, original_error,
                               replay_error);
    });
}

Result<std::vector<ReplayHistoryEntry>> Storage::get_replay_history(const std::string& original_job_id) {
    return visit([&](auto& s) { return s.get_replay_history(original_job_id); });
}

Status Storage::register_periodic(const PeriodicEntry& entry) {
    return visit([&](auto& s) { return s.register_periodic(entry); });
}

Result<std::vector<PeriodicEntry>> Storage::list_periodic() {
    return visit([](auto& s) { return s.list_periodic(); });
}

Result<bool> Storage::delete_periodic(const std::string& name) {
    return visit([&](auto& s) { return s.delete_periodic(name); });
}

Result<bool> Storage::set_periodic_enabled(const std::string& name, bool enabled) {
    return visit([&](auto& s) { return s.set_periodic_enabled(name, enabled); });
}

// The caller supplies the time and no clock is read here, so one value can serve both this query
// and the fired_at of the fire_periodic calls that follow.
Result<std::vector<PeriodicEntry>> Storage::due_periodic_tasks(std::int64_t now) {
    return visit([&](auto& s) { return s.due_periodic_tasks(now); });
}

Status Storage::update_periodic_schedule(const std::string& name, std::int64_t last_run, std::int64_t next_run) {
    return visit([&](auto& s) { return s.update_periodic_schedule(name, last_run, next_run); });
}

// The entry, its new run times and the job travel in one call, which lets the backend treat them
// as one step. Separate calls to enqueue and update_periodic_schedule would leave a gap in which a
// crash could keep one change and lose the other. The bool is an answer apart from the error, so
// callers have to check both.
Result<bool> Storage::fire_periodic(const PeriodicEntry& due, std::int64_t fired_at, std::int64_t next_run, NewJob job) {
    // The job is moved out of the by-value parameter, which the lambda can do because it captures
    // by reference. The dispatch runs for a single backend, so the move happens once.
    return visit([&](auto& s) { return s.fire_periodic(due, fired_at, next_run, std::move(job)); });
}

}  // namespace kestro
