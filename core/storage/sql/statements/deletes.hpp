#pragma once
// Every DELETE the two SQL stores run: by one key, by a pair of keys, by a time cutoff, or by lists of
// ids (one array bind on PostgreSQL, one bind per id on SQLite).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/storage/records.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

Statement job_errors_delete_by_ids_sql(Dialect d, IdList ids);
Statement job_errors_delete_by_job_ids_sql(Dialect d, IdList job_ids);
Statement dead_letter_delete_by_ids_sql(Dialect d, IdList ids);
Statement dead_letter_delete_by_id_sql(Dialect d, std::string id);
// purge_dead_by_task; given a namespace, only that namespace's entries go.
Statement dead_letter_delete_by_task_sql(Dialect d, std::string task_name,
                                         const std::optional<std::string>& namespace_ = std::nullopt);
// delete_dead: the id, and the namespace when the queue has one.
Statement dead_letter_delete_filtered_sql(Dialect d, std::string id, const std::optional<std::string>& namespace_);
Statement queue_state_delete_sql(Dialect d, std::string queue_name);
Statement task_metrics_delete_by_ids_sql(Dialect d, IdList ids);
Statement task_metrics_delete_by_job_ids_sql(Dialect d, IdList job_ids);
Statement archived_jobs_delete_by_ids_sql(Dialect d, IdList ids);
Statement periodic_tasks_delete_sql(Dialect d, std::string name);
Statement replay_history_delete_by_original_ids_sql(Dialect d, IdList original_job_ids);
Statement topic_messages_delete_by_ids_sql(Dialect d, IdList message_ids);
Statement execution_claims_delete_by_job_sql(Dialect d, std::string job_id);
Statement execution_claims_clear_sql(Dialect d, std::string job_id);
// Claims taken before the cutoff, except those of Running jobs.
Statement execution_claims_delete_stale_sql(Dialect d, std::int64_t cutoff);
// Every edge from or to the jobs; the ids are bound once per side.
Statement job_dependencies_delete_by_jobs_sql(Dialect d, const IdList& job_ids);
Statement topic_deliveries_delete_by_messages_sql(Dialect d, IdList message_ids);
Statement distributed_locks_release_sql(Dialect d, std::string lock_name, std::string owner_id);
// Locks whose expires_at is at or before `now`.
Statement distributed_locks_delete_expired_sql(Dialect d, std::int64_t now);
Statement dashboard_settings_delete_sql(Dialect d, std::string key);
// Subscriptions with an owner outside the live list, created before the cutoff.
Statement topic_subscriptions_delete_orphaned_sql(Dialect d, IdList live_worker_ids, std::int64_t created_before);
Statement topic_subscriptions_delete_sql(Dialect d, std::string topic, std::string subscription_name);
Statement jobs_delete_by_id_sql(Dialect d, std::string id);
// The archive move of many jobs at once: their rows, steps and claims.
Statement jobs_delete_by_ids_sql(Dialect d, IdList ids);
Statement job_steps_delete_by_job_ids_sql(Dialect d, IdList job_ids);
Statement execution_claims_delete_by_job_ids_sql(Dialect d, IdList job_ids);
// PostgreSQL's batch completion, fence check and archive move in one statement: deletes each listed job
// that is Running (in `ns` when given) and that its entry's fence still holds (the attempt, and the
// claim's owner and epoch where the fence names them; a missing claim passes), with its claim and its
// steps, writes its archive row (Complete at `now` with the entry's result, every other column as the
// job row had it) and its success metric (id `metric_ids[i]`, the entry's task name and wall time,
// recorded at `now`), and returns the ids of the jobs it ended. A job its fence no longer holds is
// left as it is, claim included. The ids are distinct. The entries' results are copied into the
// statement, so that a batch run again (a deadlock victim's) still has them; its text is the same for
// every batch size.
Statement jobs_complete_fenced_sql_pg(std::span<const BatchCompletion> entries, std::vector<std::string> metric_ids,
                                      std::int64_t now, const std::optional<std::string>& ns);
Statement workers_delete_sql(Dialect d, std::string worker_id);
// The id's row while it is the one registration (id, host, pid, start).
Statement workers_delete_registration_sql(Dialect d, std::string worker_id, std::optional<std::string> hostname,
                                          std::optional<std::int32_t> pid, std::optional<std::int64_t> started_at);
// The listed workers whose heartbeat is still before the cutoff (one that beat since stays).
Statement workers_delete_stale_sql(Dialect d, IdList worker_ids, std::int64_t heartbeat_before);
Statement job_steps_delete_by_job_sql(Dialect d, std::string job_id);
Statement task_logs_delete_by_ids_sql(Dialect d, IdList ids);
Statement task_logs_delete_by_job_ids_sql(Dialect d, IdList job_ids);

}  // namespace kestro::sql
