/*
 * Each function borrows a connection through with_conn, builds one statement for that connection's
 * dialect and runs it, so the same body serves both stores. Reads pair their statement with a row
 * reader, and the two must agree on the columns. The functions keep no state between calls. For
 * periodic tasks the caller drives the cycle: fetch the due entries, run them, then store their
 * new run times.
 */
#pragma once
// Task logs, metrics, replay history and periodic tasks. Shared by both SQL stores.

#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/replay_history.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"
#include "core/storage/sql/fragments/logs_metrics_replays.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sql_store {

// The entry's id and time are made here, not passed in, so calling again after a failure builds a
// new entry with another id.
template <class Store>
Status write_task_log(Store& store, const std::string& job_id, const std::string& task_name, const std::string& level,
                                     const std::string& message, const std::optional<std::string>& extra,
                                     const Namespace& ns) {
    // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
    // from.
    return with_conn(store, [&](auto& c) -> Status {
        std::string id = uuid_v7();
        // Filled by position: job_id, task_name, level and message are all strings, so swapping
        // two of them still compiles and stores them in the wrong fields.
        LogEntry entry{std::move(id), job_id, task_name, level, message, extra, now_ms(), ns};
        KESTRO_TRY(exec(c, sql::task_logs_insert_row_sql(dialect_of(c), entry)));
        return {};
    });
}

template <class Store>
Result<std::vector<LogEntry>> get_task_logs(Store& store, const std::string& job_id, const Namespace& ns) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::task_logs_for_job_select_sql(dialect_of(c), job_id, ns), sql::read_log_entry);
    });
}

template <class Store>
Result<std::vector<LogEntry>> query_task_logs(Store& store, const std::optional<std::string>& task_name,
                                                             const std::optional<std::string>& level, std::int64_t since,
                                                             std::int64_t limit, const Namespace& ns) {
    // A negative limit becomes 0, so -5 asks for no rows; SQLite would take a negative LIMIT as
    // unlimited, and PostgreSQL rejects one.
    const sql::TaskLogQuery query{since, task_name, level, ns, std::max<std::int64_t>(limit, 0)};
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::task_logs_query_select_sql(dialect_of(c), query), sql::read_log_entry);
    });
}

template <class Store>
Result<std::vector<MetricEntry>> get_metrics(Store& store, const std::optional<std::string>& task_name,
                                                            std::int64_t since, const Namespace& ns) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::task_metrics_select_sql(dialect_of(c), since, task_name, ns), sql::read_metric_entry);
    });
}

// Each call makes a fresh id, so recording the same pair of jobs twice builds two distinct
// entries. The results and errors are passed on as given, without being compared here.
template <class Store>
Status record_replay(Store& store, const std::string& original_job_id, const std::string& replay_job_id,
                                    const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                                    const std::optional<std::string>& original_error,
                                    const std::optional<std::string>& replay_error) {
    return with_conn(store, [&](auto& c) -> Status {
        std::string id = uuid_v7();
        // The order is original before replay in each pair; the two sides share a type, so the
        // compiler does not catch a swap.
        ReplayHistoryEntry entry{std::move(id),   original_job_id, replay_job_id, now_ms(),
                                 original_result, replay_result,   original_error, replay_error};
        KESTRO_TRY(exec(c, sql::replay_history_insert_row_sql(dialect_of(c), entry)));
        return {};
    });
}

template <class Store>
Result<std::vector<ReplayHistoryEntry>> get_replay_history(Store& store, const std::string& original_job_id) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::replay_history_by_original_select_sql(dialect_of(c), original_job_id),
                        sql::read_replay_history_entry);
    });
}

template <class Store>
Status register_periodic(Store& store, const PeriodicEntry& entry) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::periodic_tasks_replace_row_sql(dialect_of(c), entry)));
        return {};
    });
}

template <class Store>
Result<std::vector<PeriodicEntry>> list_periodic(Store& store) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::periodic_tasks_all_select_sql(dialect_of(c)), sql::read_periodic_task_row);
    });
}

// Tells through the bool whether a row changed: an unknown name gives false, while an error means
// the statement itself failed.
template <class Store>
Result<bool> delete_periodic(Store& store, const std::string& name) {
    return with_conn(store, [&](auto& c) { return changed_any(c, sql::periodic_tasks_delete_sql(dialect_of(c), name)); });
}

// Sends just the flag and the name, so the caller needs no copy of the entry.
template <class Store>
Result<bool> set_periodic_enabled(Store& store, const std::string& name, bool enabled) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::periodic_tasks_update_enabled_sql(dialect_of(c), enabled, name));
    });
}

// The caller supplies the time instead of this function reading the clock. Fetching an entry does
// not advance its schedule; that takes update_periodic_schedule.
template <class Store>
Result<std::vector<PeriodicEntry>> due_periodic_tasks(Store& store, std::int64_t now) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::periodic_tasks_due_select_sql(dialect_of(c), now), sql::read_periodic_task_row);
    });
}

// Both times come from the caller, and nothing here checks that next_run is later than last_run.
// Unlike set_periodic_enabled, it does not report whether a row matched the name.
template <class Store>
Status update_periodic_schedule(Store& store, const std::string& name, std::int64_t last_run, std::int64_t next_run) {
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::periodic_tasks_update_run_times_sql(dialect_of(c), last_run, next_run, name)));
        return {};
    });
}

}  // namespace kestro::sql_store
