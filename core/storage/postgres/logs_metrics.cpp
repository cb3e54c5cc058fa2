// Task logs, metrics, replay history and periodic tasks: the shared code of both SQL stores.
#include "core/storage/sql/store/enqueue.hpp"
#include "core/storage/sql/store/logs_metrics.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

// The first four arguments are all strings, so a wrong order compiles. `extra` may be absent,
// which is not the same as empty text.
Status PostgresStorage::write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level, const std::string& message, const std::optional<std::string>& extra, const Namespace& ns) {
    return sql_store::write_task_log(*this, job_id, task_name, level, message, extra, ns);
}

Result<std::vector<LogEntry>> PostgresStorage::get_task_logs(const std::string& job_id, const Namespace& ns) {
    return sql_store::get_task_logs(*this, job_id, ns);
}

// Both filters are optional, so an absent one differs from a filter on an empty string. `since`
// and `limit` are neighbours of the same type, and the compiler will not notice a swap.
Result<std::vector<LogEntry>> PostgresStorage::query_task_logs(const std::optional<std::string>& task_name, const std::optional<std::string>& level, std::int64_t since, std::int64_t limit, const Namespace& ns) {
    return sql_store::query_task_logs(*this, task_name, level, since, limit, ns);
}

Result<std::vector<MetricEntry>> PostgresStorage::get_metrics(const std::optional<std::string>& task_name, std::int64_t since, const Namespace& ns) {
    return sql_store::get_metrics(*this, task_name, since, ns);
}

// The optional arguments come in pairs, original before replay: first the two results, then the
// two errors. Within a pair the types match, so keep to this order.
Status PostgresStorage::record_replay(const std::string& original_job_id, const std::string& replay_job_id, const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result, const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) {
    return sql_store::record_replay(*this, original_job_id, replay_job_id, original_result, replay_result, original_error, replay_error);
}

Result<std::vector<ReplayHistoryEntry>> PostgresStorage::get_replay_history(const std::string& original_job_id) {
    return sql_store::get_replay_history(*this, original_job_id);
}

Status PostgresStorage::register_periodic(const PeriodicEntry& entry) {
    return sql_store::register_periodic(*this, entry);
}

Result<std::vector<PeriodicEntry>> PostgresStorage::list_periodic() {
    return sql_store::list_periodic(*this);
}

Result<bool> PostgresStorage::delete_periodic(const std::string& name) {
    return sql_store::delete_periodic(*this, name);
}

Result<bool> PostgresStorage::set_periodic_enabled(const std::string& name, bool enabled) {
    return sql_store::set_periodic_enabled(*this, name, enabled);
}

// The caller supplies the time to compare with, so nothing here reads a clock.
Result<std::vector<PeriodicEntry>> PostgresStorage::due_periodic_tasks(std::int64_t now) {
    return sql_store::due_periodic_tasks(*this, now);
}

// The previous run comes before the next one; both are plain 64-bit numbers.
Status PostgresStorage::update_periodic_schedule(const std::string& name, std::int64_t last_run, std::int64_t next_run) {
    return sql_store::update_periodic_schedule(*this, name, last_run, next_run);
}

// Entry, new schedule and job go to the shared code in one call, so the caller does not have to
// pair update_periodic_schedule with a separate enqueue. The bool is an answer apart from an
// error, and `job` is moved because it is not needed here afterwards.
Result<bool> PostgresStorage::fire_periodic(const PeriodicEntry& due, std::int64_t fired_at, std::int64_t next_run, NewJob job) {
    return sql_store::fire_periodic(*this, due, fired_at, next_run, std::move(job));
}

}  // namespace kestro::postgres
