#pragma once
// The SELECT statements of the worker registry, breakers, buckets, periodic tasks, paused queues,
// settings and locks. Reads of every row of these tables carry no ORDER BY.
#include <string>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// Every row of a table, in the database's order.
Statement workers_all_select_sql(Dialect d);
Statement circuit_breakers_all_select_sql(Dialect d);
Statement periodic_tasks_all_select_sql(Dialect d);
Statement dashboard_settings_all_select_sql(Dialect d);

// Ids whose heartbeat is before the cutoff (stale) or at or after it (live): every worker is in
// exactly one of the two for one cutoff.
Statement workers_stale_ids_select_sql(Dialect d, std::int64_t cutoff);
Statement workers_live_ids_select_sql(Dialect d, std::int64_t cutoff);
// One worker's last heartbeat, its row share-locked on PostgreSQL: a heartbeat being written is waited
// for and read, and the next one waits for the reader's transaction to end.
Statement workers_heartbeat_locked_select_sql(Dialect d, std::string worker_id);
// One worker's row, locked for update on PostgreSQL: a registration reads it and writes in one transaction.
Statement workers_by_id_locked_select_sql(Dialect d, std::string worker_id);

Statement circuit_breakers_by_task_select_sql(Dialect d, std::string task_name);
// SQLite only: PostgreSQL reads its buckets with a locked read of its own.
Statement rate_limits_by_key_select_sql_sqlite(std::string key);

Statement periodic_tasks_due_select_sql(Dialect d, std::int64_t now);
Statement queue_state_paused_queues_select_sql(Dialect d);
Statement dashboard_settings_by_key_select_sql(Dialect d, std::string key);
Statement distributed_locks_by_name_select_sql(Dialect d, std::string lock_name);

}  // namespace kestro::sql
