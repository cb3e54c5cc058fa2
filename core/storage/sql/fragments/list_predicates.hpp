#pragma once
// Comparisons of one column with a list the caller hands over at run time. PostgreSQL binds the whole
// list as one array, (t.c = ANY($n)); SQLite writes one placeholder per element, (t.c IN (?, ?)), and a
// constant for an empty list: (1=0) for membership, (1=1) for non-membership. The empty SQLite form has
// a fixed text, so only a non-empty SQLite list makes its statement not cacheable.
//
// Each predicate is the parenthesised comparison; the statements write " WHERE " in front of it. The
// one doubly grouped predicate, execution_claims_worker_id_in_sql, is written ((...)) for the NOT its
// one user puts in front.
#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/sql/builder/expr.hpp"

namespace kestro::sql {

using IdList = std::vector<std::string>;

// The two building blocks, for any column.
Expr column_in(const Column& c, IdList values);
Expr column_in(const Column& c, std::vector<std::int32_t> values);
Expr column_not_in(const Column& c, IdList values);

// Whole WHERE conditions of the single-table list deletes.
Expr job_errors_where_id_in_sql(IdList ids);
Expr job_errors_where_job_id_in_sql(IdList job_ids);
Expr dead_letter_where_id_in_sql(IdList ids);
Expr task_metrics_where_id_in_sql(IdList ids);
Expr task_metrics_where_job_id_in_sql(IdList job_ids);
Expr replay_history_where_original_job_id_in_sql(IdList original_job_ids);
Expr topic_messages_where_id_in_sql(IdList ids);
Expr execution_claims_where_job_id_in_sql(IdList job_ids);
Expr task_logs_where_id_in_sql(IdList ids);
Expr task_logs_where_job_id_in_sql(IdList job_ids);

// ((execution_claims.worker_id IN (...))): the orphaned-claims select negates it.
Expr execution_claims_worker_id_in_sql(IdList worker_ids);

// Terms of larger conditions.
Expr dead_letter_queue_in_sql(IdList queues);
Expr archived_jobs_id_in_sql(IdList ids);
Expr job_dependencies_job_id_in_sql(IdList job_ids);
Expr job_dependencies_depends_on_job_id_in_sql(IdList job_ids);
Expr topic_deliveries_message_id_in_sql(IdList message_ids);
Expr jobs_id_in_sql(IdList ids);
Expr jobs_status_in_sql(std::vector<std::int32_t> statuses);  // int4[] on PostgreSQL
Expr workers_worker_id_in_sql(IdList worker_ids);
Expr topic_subscriptions_owner_worker_id_not_in_sql(IdList worker_ids);

}  // namespace kestro::sql
