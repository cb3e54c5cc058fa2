/*
 * Turns a run-time list into a membership test on one column. The named predicates only choose the
 * column and move their list into column_in or column_not_in, and both of these end in list_test.
 * That helper holds the list until the statement is written, because the SQL depends on the
 * dialect and, on SQLite, on the number of elements.
 */
#include "core/storage/sql/fragments/list_predicates.hpp"

#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/job_dependencies.hpp"
#include "core/storage/sql/columns/job_errors.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/columns/replay_history.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/workers.hpp"

namespace kestro::sql {

namespace {

// The builder's list test, except that an empty SQLite list, whose text is constant, leaves the
// statement cacheable.
template <class T>
Expr list_test(const Column& c, std::vector<T> values, bool negated) {
    // The closure owns the list, so the expression can be written after the caller's vector is
    // gone.
    return Expr{[c, values = std::move(values), negated](Writer& w) {
        // Only SQLite needs this branch: PostgreSQL binds an empty list as an array like any
        // other, with the same text.
        if (w.dialect() == Dialect::Sqlite && values.empty()) {
            // Nothing belongs to an empty list, so membership is false and non-membership true for
            // every row, even one whose column is NULL.
            w.raw(negated ? "(1=1)" : "(1=0)");
            return;
        }
        (negated ? not_in_list(c, values) : in_list(c, values)).write(w);
    }};
}

}  // namespace

// A long list is not split here. On SQLite each element takes one placeholder and counts towards
// the engine's limit on bound parameters in a statement.
Expr column_in(const Column& c, IdList values) { return list_test(c, std::move(values), false); }
Expr column_in(const Column& c, std::vector<std::int32_t> values) { return list_test(c, std::move(values), false); }
Expr column_not_in(const Column& c, IdList values) { return list_test(c, std::move(values), true); }

Expr job_errors_where_id_in_sql(IdList ids) { return column_in(job_errors::id, std::move(ids)); }
Expr job_errors_where_job_id_in_sql(IdList ids) { return column_in(job_errors::job_id, std::move(ids)); }
Expr dead_letter_where_id_in_sql(IdList ids) { return column_in(dead_letter::id, std::move(ids)); }
Expr task_metrics_where_id_in_sql(IdList ids) { return column_in(task_metrics::id, std::move(ids)); }
Expr task_metrics_where_job_id_in_sql(IdList ids) { return column_in(task_metrics::job_id, std::move(ids)); }
Expr replay_history_where_original_job_id_in_sql(IdList ids) {
    return column_in(replay_history::original_job_id, std::move(ids));
}
Expr topic_messages_where_id_in_sql(IdList ids) { return column_in(topic_messages::id, std::move(ids)); }
Expr execution_claims_where_job_id_in_sql(IdList ids) { return column_in(execution_claims::job_id, std::move(ids)); }
Expr task_logs_where_id_in_sql(IdList ids) { return column_in(task_logs::id, std::move(ids)); }
Expr task_logs_where_job_id_in_sql(IdList ids) { return column_in(task_logs::job_id, std::move(ids)); }

Expr execution_claims_worker_id_in_sql(IdList ids) {
    // One id on SQLite gives ((execution_claims.worker_id IN (?))). An empty list there gives
    // ((1=0)), so the negated form selects every claim: with no worker listed, all claims count as
    // orphaned.
    return seq({raw("("), column_in(execution_claims::worker_id, std::move(ids)), raw(")")});
}

Expr dead_letter_queue_in_sql(IdList queues) { return column_in(dead_letter::queue, std::move(queues)); }
Expr archived_jobs_id_in_sql(IdList ids) { return column_in(archived_jobs::id, std::move(ids)); }
Expr job_dependencies_job_id_in_sql(IdList ids) { return column_in(job_dependencies::job_id, std::move(ids)); }
Expr job_dependencies_depends_on_job_id_in_sql(IdList ids) {
    return column_in(job_dependencies::depends_on_job_id, std::move(ids));
}
Expr topic_deliveries_message_id_in_sql(IdList ids) { return column_in(topic_deliveries::message_id, std::move(ids)); }
Expr jobs_id_in_sql(IdList ids) { return column_in(jobs_col::id, std::move(ids)); }
Expr jobs_status_in_sql(std::vector<std::int32_t> statuses) { return column_in(jobs_col::status, std::move(statuses)); }
Expr workers_worker_id_in_sql(IdList ids) { return column_in(workers::worker_id, std::move(ids)); }
// With an empty list on SQLite this holds for every subscription, including those with a NULL
// owner. A statement that must pass over subscriptions without an owner needs its own NULL test.
Expr topic_subscriptions_owner_worker_id_not_in_sql(IdList ids) {
    return column_not_in(topic_subscriptions::owner_worker_id, std::move(ids));
}

}  // namespace kestro::sql
