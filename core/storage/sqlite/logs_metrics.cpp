// Task logs, metrics, replay history and periodic tasks.
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/replay_history.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"
#include "core/storage/sql/fragments/logs_metrics_replays.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sqlite {

namespace {

// Writes and reads task logs, metrics, replay history and periodic tasks, each method running one
// statement through with_connection. The SQL comes from builders that take this dialect, and rows
// become structs through the sql::read_ functions. Writers that need an id or a time make them
// here, just before the insert. Changes to periodic tasks either drop the row count or turn it
// into a bool through changed_any.
constexpr auto kSqlite = sql::Dialect::Sqlite;

// Tells "nothing matched" from "the statement failed": zero rows gives false, one or more gives
// true, and a database error stays an error.
Result<bool> changed_any(SqliteConnection& c, const sql::Statement& s) {
    auto n = exec(c, s);
    // The count and the bool are different Result types, so the error has to be moved into a new
    // one.
    if (!n) return error_of(std::move(n).error());
    return *n > 0;
}

}  // namespace

Status SqliteStorage::write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                                     const std::string& message, const std::optional<std::string>& extra,
                                     const Namespace& ns) {
    // The return type is spelled out because a lambda cannot deduce one from "return {}".
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        // Version 7 UUIDs start with a millisecond timestamp, so ids made later generally sort
        // later.
        std::string id = uuid_v7();
        // The fields are filled by position and several neighbours are strings, so a swapped pair
        // such as task_name and level would still compile.
        LogEntry entry{std::move(id), job_id, task_name, level, message, extra, now_ms(), ns};
        KESTRO_TRY(exec(c, sql::task_logs_insert_row_sql(kSqlite, entry)));
        return {};
    });
}

Result<std::vector<LogEntry>> SqliteStorage::get_task_logs(const std::string& job_id, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::task_logs_for_job_select_sql(kSqlite, job_id, ns), sql::read_log_entry);
    });
}

Result<std::vector<LogEntry>> SqliteStorage::query_task_logs(const std::optional<std::string>& task_name,
                                                             const std::optional<std::string>& level, std::int64_t since,
                                                             std::int64_t limit, const Namespace& ns) {
    // A negative limit becomes 0, because SQLite takes a negative LIMIT as no limit at all: -1
    // would otherwise ask for every matching row.
    const sql::TaskLogQuery query{since, task_name, level, ns, std::max<std::int64_t>(limit, 0)};
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::task_logs_query_select_sql(kSqlite, query), sql::read_log_entry);
    });
}

Result<std::vector<MetricEntry>> SqliteStorage::get_metrics(const std::optional<std::string>& task_name,
                                                            std::int64_t since, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::task_metrics_select_sql(kSqlite, since, task_name, ns), sql::read_metric_entry);
    });
}

Status SqliteStorage::record_replay(const std::string& original_job_id, const std::string& replay_job_id,
                                    const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                                    const std::optional<std::string>& original_error,
                                    const std::optional<std::string>& replay_error) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        std::string id = uuid_v7();
        // Order matters here: both results come before both errors, original ahead of replay each
        // time. The members of each pair share a type, so the compiler would not notice a swap.
        ReplayHistoryEntry entry{std::move(id),   original_job_id, replay_job_id, now_ms(),
                                 original_result, replay_result,   original_error, replay_error};
        KESTRO_TRY(exec(c, sql::replay_history_insert_row_sql(kSqlite, entry)));
        return {};
    });
}

Result<std::vector<ReplayHistoryEntry>> SqliteStorage::get_replay_history(const std::string& original_job_id) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::replay_history_by_original_select_sql(kSqlite, original_job_id),
                        sql::read_replay_history_entry);
    });
}

Status SqliteStorage::register_periodic(const PeriodicEntry& entry) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        KESTRO_TRY(exec(c, sql::periodic_tasks_replace_row_sql(kSqlite, entry)));
        return {};
    });
}

Result<std::vector<PeriodicEntry>> SqliteStorage::list_periodic() {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::periodic_tasks_all_select_sql(kSqlite), sql::read_periodic_task_row);
    });
}

// False means no row was deleted, which is not an error.
Result<bool> SqliteStorage::delete_periodic(const std::string& name) {
    return with_connection(*this, [&](SqliteConnection& c) { return changed_any(c, sql::periodic_tasks_delete_sql(kSqlite, name)); });
}

// Returns true when the update touched at least one row, so an unknown name shows up as false.
Result<bool> SqliteStorage::set_periodic_enabled(const std::string& name, bool enabled) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return changed_any(c, sql::periodic_tasks_update_enabled_sql(kSqlite, enabled, name));
    });
}

// The caller supplies the time, so one sweep can use the same instant for finding due tasks and
// for computing their next runs.
Result<std::vector<PeriodicEntry>> SqliteStorage::due_periodic_tasks(std::int64_t now) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::periodic_tasks_due_select_sql(kSqlite, now), sql::read_periodic_task_row);
    });
}

// The row count is dropped, so a name that matches nothing still returns success, unlike
// set_periodic_enabled.
Status SqliteStorage::update_periodic_schedule(const std::string& name, std::int64_t last_run, std::int64_t next_run) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        // Both times are plain 64-bit integers, so last_run must stay ahead of next_run in this
        // call.
        KESTRO_TRY(exec(c, sql::periodic_tasks_update_run_times_sql(kSqlite, last_run, next_run, name)));
        return {};
    });
}

}  // namespace kestro::sqlite
