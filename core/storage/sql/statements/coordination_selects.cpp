/*
 * Builds the reads of the coordination tables, such as workers, circuit breakers, periodic tasks
 * and locks. Three local helpers cover the common shapes: one row by key, the ids of workers
 * matching a filter, and a whole table without a filter. Statements that need a row lock or
 * another column list fill in a Select themselves. The functions share no state and execute
 * nothing; each returns a rendered Statement for its caller to run.
 */
#include "core/storage/sql/statements/coordination_selects.hpp"

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/queue_state.hpp"
#include "core/storage/sql/columns/rate_limits.hpp"
#include "core/storage/sql/columns/workers.hpp"
#include "core/storage/sql/fragments/coordination_fragments.hpp"
#include "core/storage/sql/fragments/worker_fragments.hpp"

namespace kestro::sql {

namespace {

// The caller supplies the key test, and the limit of 1 caps the result at one row whatever that
// test matches. An unknown key gives no row.
Statement by_key(Dialect d, std::string_view table, std::span<const Column> list, Expr where) {
    Select s{.table = table, .items = columns(list)};
    s.where = std::move(where);
    s.limit = 1;
    return render(d, s);
}

Statement worker_ids(Dialect d, Expr where) {
    // A span of length 1 over the column constant serves as a one-column list, so no separate
    // array is needed.
    Select s{.table = workers::kTable, .items = columns(std::span(&workers::worker_id, 1))};
    s.where = std::move(where);
    return render(d, s);
}

Statement whole_table(Dialect d, std::string_view table, std::span<const Column> list) {
    return render(d, Select{.table = table, .items = columns(list)});
}

}  // namespace

Statement workers_all_select_sql(Dialect d) { return whole_table(d, workers::kTable, workers_row_columns_sql); }
Statement circuit_breakers_all_select_sql(Dialect d) {
    return whole_table(d, circuit_breakers::kTable, circuit_breakers_row_columns_sql);
}
Statement periodic_tasks_all_select_sql(Dialect d) {
    return whole_table(d, periodic_tasks::kTable, periodic_tasks_row_columns_sql);
}
Statement dashboard_settings_all_select_sql(Dialect d) {
    return whole_table(d, dashboard_settings::kTable, dashboard_settings_row_columns_sql);
}

// With a cutoff of 1000, a heartbeat of 999 is stale and one of 1000 is live. The split holds for
// one cutoff, so a caller comparing both lists should pass the same value to each.
Statement workers_stale_ids_select_sql(Dialect d, std::int64_t cutoff) {
    return worker_ids(d, workers_heartbeat_before(cutoff));
}
Statement workers_live_ids_select_sql(Dialect d, std::int64_t cutoff) {
    return worker_ids(d, workers_heartbeat_since(cutoff));
}
Statement workers_heartbeat_locked_select_sql(Dialect d, std::string worker_id) {
    // Selected by id alone: a row filtered on its heartbeat would be passed over, unlocked, when the
    // statement's snapshot holds an older heartbeat than the one just committed.
    Select s{.table = workers::kTable, .items = columns(std::span(&workers::last_heartbeat, 1)),
             .lock = RowLock::ForShare};
    s.where = workers_worker_id_eq(std::move(worker_id));
    return render(d, s);
}

// Takes the stronger lock, unlike the heartbeat read above: two transactions that both mean to
// write the row cannot hold it together, so the second waits for the first to end. An id with no
// row locks nothing.
Statement workers_by_id_locked_select_sql(Dialect d, std::string worker_id) {
    Select s{.table = workers::kTable, .items = columns(workers_row_columns_sql), .lock = RowLock::ForUpdate};
    s.where = workers_worker_id_eq(std::move(worker_id));
    return render(d, s);
}

Statement circuit_breakers_by_task_select_sql(Dialect d, std::string task_name) {
    return by_key(d, circuit_breakers::kTable, circuit_breakers_row_columns_sql,
                  circuit_breakers_task_name_eq(std::move(task_name)));
}

// Takes no dialect because it is fixed to SQLite.
Statement rate_limits_by_key_select_sql_sqlite(std::string key) {
    return by_key(Dialect::Sqlite, rate_limits::kTable, rate_limits_row_columns_sql, rate_limits_key_eq(std::move(key)));
}

Statement periodic_tasks_due_select_sql(Dialect d, std::int64_t now) {
    Select s{.table = periodic_tasks::kTable, .items = columns(periodic_tasks_row_columns_sql)};
    s.where = periodic_tasks_due(now);
    return render(d, s);
}

// Returns names alone, and a queue without a row in this table is not among them.
Statement queue_state_paused_queues_select_sql(Dialect d) {
    Select s{.table = queue_state::kTable, .items = columns(std::span(&queue_state::queue_name, 1))};
    s.where = queue_state_paused_eq(true);
    return render(d, s);
}

Statement dashboard_settings_by_key_select_sql(Dialect d, std::string key) {
    return by_key(d, dashboard_settings::kTable, dashboard_settings_row_columns_sql,
                  dashboard_settings_key_eq(std::move(key)));
}

// The name is the one test, so a lock row past its expires_at is returned like any other.
Statement distributed_locks_by_name_select_sql(Dialect d, std::string lock_name) {
    return by_key(d, distributed_locks::kTable, distributed_locks_row_columns_sql,
                  distributed_locks_lock_name_eq(std::move(lock_name)));
}

}  // namespace kestro::sql
