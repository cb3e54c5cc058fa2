/*
 * Builds the DELETE statements of the storage layer, and the one statement that completes a batch
 * of jobs. The plain deletes pair a table with a filter and go through delete_where; removing a
 * row here does not touch its companions in other tables, so a caller that removes jobs also has
 * to issue the deletes keyed by job id. The batch completion is written by hand for PostgreSQL and
 * does the whole move from `jobs` to the archive in one statement, claims, steps and metrics
 * included.
 */
#include "core/storage/sql/statements/deletes.hpp"

#include "core/model/job_status.hpp"
#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/job_dependencies.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/job_errors.hpp"
#include "core/storage/sql/columns/job_steps.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/queue_state.hpp"
#include "core/storage/sql/columns/replay_history.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/workers.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/fragments/worker_fragments.hpp"

namespace kestro::sql {

namespace {

// Requires a filter from each caller, so emptying a table cannot come from leaving an argument
// out.
Statement delete_where(Dialect d, std::string_view table, Expr where) {
    return render(d, Delete{.table = table, .where = std::move(where)});
}

}  // namespace

Statement job_errors_delete_by_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, job_errors::kTable, job_errors_where_id_in_sql(std::move(ids)));
}
Statement job_errors_delete_by_job_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, job_errors::kTable, job_errors_where_job_id_in_sql(std::move(ids)));
}
Statement dead_letter_delete_by_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, dead_letter::kTable, dead_letter_where_id_in_sql(std::move(ids)));
}
// Deletes by id whatever the entry's namespace; dead_letter_delete_filtered_sql is the form that
// honours one.
Statement dead_letter_delete_by_id_sql(Dialect d, std::string id) {
    return delete_where(d, dead_letter::kTable, dead_letter_by_id(std::move(id)));
}
Statement dead_letter_delete_by_task_sql(Dialect d, std::string task_name, const std::optional<std::string>& ns) {
    return delete_where(d, dead_letter::kTable, dead_letter_scoped(dead_letter_by_task(std::move(task_name)), ns));
}
Statement dead_letter_delete_filtered_sql(Dialect d, std::string id, const std::optional<std::string>& ns) {
    return delete_where(d, dead_letter::kTable, dead_letter_scoped(dead_letter_by_id(std::move(id)), ns));
}
Statement queue_state_delete_sql(Dialect d, std::string queue_name) {
    return delete_where(d, queue_state::queue_name.table, eq(queue_state::queue_name, text(std::move(queue_name))));
}
Statement task_metrics_delete_by_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, task_metrics::kTable, task_metrics_where_id_in_sql(std::move(ids)));
}
Statement task_metrics_delete_by_job_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, task_metrics::kTable, task_metrics_where_job_id_in_sql(std::move(ids)));
}
Statement archived_jobs_delete_by_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, archived_jobs::kTable, archived_jobs_id_in_sql(std::move(ids)));
}
Statement periodic_tasks_delete_sql(Dialect d, std::string name) {
    return delete_where(d, periodic_tasks::name.table, eq(periodic_tasks::name, text(std::move(name))));
}
Statement replay_history_delete_by_original_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, replay_history::kTable, replay_history_where_original_job_id_in_sql(std::move(ids)));
}
Statement topic_messages_delete_by_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, topic_messages::kTable, topic_messages_where_id_in_sql(std::move(ids)));
}
Statement execution_claims_delete_by_job_sql(Dialect d, std::string job_id) {
    return delete_where(d, execution_claims::kTable, execution_claims_job_id_eq(std::move(job_id)));
}
// The same statement as the delete by job, under a second name.
Statement execution_claims_clear_sql(Dialect d, std::string job_id) {
    return execution_claims_delete_by_job_sql(d, std::move(job_id));
}
Statement execution_claims_delete_stale_sql(Dialect d, std::int64_t cutoff) {
    // The claim of a Running job stays however old: without it no orphan search would find the job.
    Select running{.table = jobs_col::kTable,
                   .items = {raw("1")},
                   .where = and_(cmp(col(jobs_col::id), Op::Eq, col(execution_claims::job_id)),
                                 eq(jobs_col::status, int4(job_status_code(JobStatus::Running))))};
    // The subquery refers to the claim row being deleted. A claim goes when it is older than the
    // cutoff and its job is either in another status or no longer in `jobs` at all.
    return delete_where(d, execution_claims::kTable,
                        and_(execution_claims_claimed_before(cutoff), not_exists(std::move(running))));
}
Statement job_dependencies_delete_by_jobs_sql(Dialect d, const IdList& ids) {
    return delete_where(d, job_dependencies::kTable, job_dependencies_touching_jobs(ids));
}
Statement topic_deliveries_delete_by_messages_sql(Dialect d, IdList ids) {
    return delete_where(d, topic_deliveries::kTable, topic_deliveries_message_id_in_sql(std::move(ids)));
}
// The owner is part of the filter, so a former holder whose lock has passed to someone else
// deletes nothing and cannot free the new holder's lock.
Statement distributed_locks_release_sql(Dialect d, std::string lock_name, std::string owner_id) {
    return delete_where(d, distributed_locks::lock_name.table,
                        and_(eq(distributed_locks::lock_name, text(std::move(lock_name))), eq(distributed_locks::owner_id, text(std::move(owner_id)))));
}
// The bound is inclusive: a lock with expires_at 1000 is already expired when now is 1000.
Statement distributed_locks_delete_expired_sql(Dialect d, std::int64_t now) {
    return delete_where(d, distributed_locks::lock_name.table, cmp(distributed_locks::expires_at, Op::Le, int8(now)));
}
Statement dashboard_settings_delete_sql(Dialect d, std::string key) {
    return delete_where(d, dashboard_settings::key.table, eq(dashboard_settings::key, text(std::move(key))));
}
Statement topic_subscriptions_delete_orphaned_sql(Dialect d, IdList live, std::int64_t created_before) {
    // Three tests protect a subscription. One without an owner stays, and needs the explicit null
    // test because SQL holds NOT IN an empty list true even for a null. One whose owner is in
    // `live` stays. One created at or after created_before stays even if its owner is not listed,
    // which covers a worker that registered after the list was read.
    return delete_where(d, topic_subscriptions::owner_worker_id.table,
                        and_(and_(is_not_null(topic_subscriptions::owner_worker_id),
                                  topic_subscriptions_owner_worker_id_not_in_sql(std::move(live))),
                             cmp(topic_subscriptions::created_at, Op::Lt, int8(created_before))));
}
Statement topic_subscriptions_delete_sql(Dialect d, std::string topic, std::string subscription_name) {
    return delete_where(d, topic_subscriptions::topic.table,
                        and_(eq(topic_subscriptions::topic, text(std::move(topic))),
                             eq(topic_subscriptions::subscription_name, text(std::move(subscription_name)))));
}
Statement jobs_delete_by_id_sql(Dialect d, std::string id) {
    return delete_where(d, jobs_col::id.table, eq(jobs_col::id, text(std::move(id))));
}
Statement jobs_delete_by_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, jobs_col::kTable, jobs_id_in_sql(std::move(ids)));
}
Statement job_steps_delete_by_job_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, job_steps::kTable, column_in(job_steps::job_id, std::move(ids)));
}
Statement execution_claims_delete_by_job_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, execution_claims::kTable, execution_claims_where_job_id_in_sql(std::move(ids)));
}
// Ends a batch of running jobs in one statement. The entries become rows of "fence"; "ended"
// deletes the jobs whose checks pass and returns their values; the later parts feed on "ended" to
// remove claims and steps, write the archive and write the metrics. A job that fails a check is
// missing from "ended", so nothing of it changes, while the rest of the batch still completes. The
// caller supplies one metric id for each entry, in the same order: unnest pairs the arrays by
// position and fills a shorter one with nulls.
Statement jobs_complete_fenced_sql_pg(std::span<const BatchCompletion> entries, std::vector<std::string> metric_ids,
                                      std::int64_t now, const std::optional<std::string>& ns) {
    // What each entry's fence checks, one bit a part, so that one list of rows carries every kind of entry.
    constexpr std::int32_t kAttempt = 1, kOwner = 2, kEpoch = 4;
    const std::size_t n = entries.size();
    // One array for each field, with the same index meaning the same entry throughout. Each pass
    // of the loop must push exactly one value to each of them, or later entries would be paired
    // with another job's values.
    std::vector<std::string> ids, owners, tasks;
    std::vector<std::int32_t> checks, attempts;
    std::vector<std::int64_t> epochs, wall_times;
    std::vector<std::optional<Blob>> results;
    for (auto* list : {&ids, &owners, &tasks}) list->reserve(n);
    checks.reserve(n);
    attempts.reserve(n);
    epochs.reserve(n);
    wall_times.reserve(n);
    results.reserve(n);
    for (const auto& entry : entries) {
        const auto& fence = entry.fence;
        ids.push_back(entry.job_id);
        // A fence always brings the attempt check, while owner and epoch count just when set. A
        // fence with attempt 3, epoch 7 and no owner gives 1 | 4 = 5; an entry without a fence
        // gives 0.
        checks.push_back((fence ? kAttempt : 0) | (fence && fence->owner ? kOwner : 0) |
                         (fence && fence->epoch ? kEpoch : 0));
        // Where a part is absent a filler keeps the arrays aligned. Its bit in checks is clear, so
        // the SQL ignores the filler.
        attempts.push_back(fence ? fence->attempt : 0);
        owners.push_back(fence && fence->owner ? *fence->owner : std::string{});
        epochs.push_back(fence && fence->epoch ? *fence->epoch : 0);
        results.push_back(entry.result);
        tasks.push_back(entry.task_name);
        wall_times.push_back(entry.wall_time_ns);
    }
    Writer w(Dialect::Postgres);
    w.raw("WITH \"fence\" AS (SELECT * FROM unnest(");
    // The ids have to stay the first bound value, because the delete below names them again as $1.
    // The order of these nine arrays also has to match the column names given to "fence" after
    // them.
    w.param(Bind{BindType::TextArray, std::move(ids)}).raw(", ");
    w.param(Bind{BindType::Int4Array, std::move(checks)}).raw(", ");
    w.param(Bind{BindType::Int4Array, std::move(attempts)}).raw(", ");
    w.param(Bind{BindType::TextArray, std::move(owners)}).raw(", ");
    w.param(Bind{BindType::Int8Array, std::move(epochs)}).raw(", ");
    w.param(Bind{BindType::BlobArray, std::move(results)}).raw(", ");
    w.param(Bind{BindType::TextArray, std::move(metric_ids)}).raw(", ");
    w.param(Bind{BindType::TextArray, std::move(tasks)}).raw(", ");
    w.param(Bind{BindType::Int8Array, std::move(wall_times)});
    w.raw(") AS \"fence\" (\"id\", \"checks\", \"attempt\", \"owner\", \"epoch\", \"done_result\", \"metric_id\", "
          "\"metric_task\", \"wall_time_ns\")), ");
    // The jobs are reached by their key ($1, the ids, again): the status test is written on +status,
    // which no index serves, since a plan through a status index reads every Running job.
    w.raw("\"ended\" AS (DELETE FROM ").ident(jobs_col::kTable).raw(" USING \"fence\" WHERE ");
    w.column(jobs_col::id).raw(" = ANY($1) AND ").column(jobs_col::id).raw(" = \"fence\".\"id\" AND +");
    w.column(jobs_col::status).raw(" = ");
    // A job that has already ended, or was put back to another status, fails here and is left
    // alone.
    w.param(int4(job_status_code(JobStatus::Running)));
    // Passes when the attempt bit is clear or the job's retry_count equals the entry's attempt. In
    // PostgreSQL & binds tighter than =, so the mask is applied before the comparison.
    w.raw(" AND (\"fence\".\"checks\" & ").raw(std::to_string(kAttempt)).raw(" = 0 OR ");
    w.column(jobs_col::retry_count).raw(" = \"fence\".\"attempt\")");
    // With a namespace given, a job of another one is not ended, even if its fence matches.
    if (ns) w.raw(" AND ").column(jobs_col::namespace_).raw(" = ").param(text(*ns));
    // Looks for a claim that contradicts the entry. If the entry names owner w1 and the claim says
    // w2, the row is found and the job stays. A job with no claim row has nothing to contradict it
    // and passes, as does an entry whose owner and epoch bits are both clear.
    w.raw(" AND NOT EXISTS (SELECT 1 FROM ").ident(execution_claims::kTable).raw(" WHERE ");
    w.column(execution_claims::job_id).raw(" = \"fence\".\"id\" AND ((\"fence\".\"checks\" & ");
    w.raw(std::to_string(kOwner)).raw(" <> 0 AND ").column(execution_claims::worker_id).raw(" <> \"fence\".\"owner\")");
    w.raw(" OR (\"fence\".\"checks\" & ").raw(std::to_string(kEpoch)).raw(" <> 0 AND ");
    w.column(execution_claims::epoch).raw(" <> \"fence\".\"epoch\"))) RETURNING ");
    // The archive's columns are the first of the job row, under the same names: the ended job's values
    // of those the completion keeps, then what the entry brings (its result, its metric's values).
    const auto archived = archived_jobs_full_row_columns_sql();
    // These three columns are left out of what the delete returns, because the archive insert
    // takes them from the completion and not from the old job row. The insert's select list below
    // must treat the same three specially.
    const auto set_by_completion = [](std::string_view name) {
        return name == archived_jobs::status.name || name == archived_jobs::completed_at.name ||
               name == archived_jobs::result.name;
    };
    // Each column is qualified with the jobs table, since "fence" has columns of the same name,
    // such as "id". The trailing comma is always right because the entry's own columns follow.
    for (const auto& c : archived)
        if (!set_by_completion(c.name)) w.column(Column{jobs_col::kTable, c.name}).raw(", ");
    w.raw("\"fence\".\"done_result\", \"fence\".\"metric_id\", \"fence\".\"metric_task\", \"fence\".\"wall_time_ns\"), ");
    // PostgreSQL runs these deletes even though the final select does not read them. The parts of
    // one statement share a snapshot and do not see each other's changes in the tables, so the
    // ended ids have to come through "ended" and not from a new look at `jobs`. For the same
    // reason the claim test above still sees the claims removed here.
    w.raw("\"claims\" AS (DELETE FROM ").ident(execution_claims::kTable).raw(" WHERE ");
    w.column(execution_claims::job_id).raw(" IN (SELECT \"id\" FROM \"ended\")), ");
    w.raw("\"steps\" AS (DELETE FROM ").ident(job_steps::kTable).raw(" WHERE ");
    w.column(job_steps::job_id).raw(" IN (SELECT \"id\" FROM \"ended\")), ");
    // An insert's column list: plain names, in the table's order.
    const auto insert_into = [&w](std::string_view table, std::span<const Column> list) {
        w.raw("INSERT INTO ").ident(table).raw(" (");
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) w.raw(", ");
            w.bare(list[i]);
        }
        w.raw(")");
    };
    w.raw("\"archived\" AS (");
    insert_into(archived_jobs::kTable, archived);
    w.raw(" SELECT ");
    // Walks the same list as the insert's column names, because INSERT pairs names and values by
    // position. A column skipped or moved here would shift the values after it into the wrong
    // columns.
    for (std::size_t i = 0; i < archived.size(); ++i) {
        if (i > 0) w.raw(", ");
        const auto name = archived[i].name;
        if (name == archived_jobs::status.name)
            w.param(int4(job_status_code(JobStatus::Complete)));
        else if (name == archived_jobs::completed_at.name)
            w.param(int8(now));
        else if (name == archived_jobs::result.name)
            w.raw("\"done_result\"");
        else if (name == archived_jobs::cancel_requested.name)  // read as a flag, archived as 0 or 1
            w.raw("CASE WHEN ").ident(name).raw(" <> 0 THEN 1 ELSE 0 END");
        else
            w.ident(name);
    }
    w.raw(" FROM \"ended\"), ");
    w.raw("\"metrics\" AS (");
    insert_into(task_metrics::kTable, task_metrics_row_columns_sql());
    // These eight values are matched by position with the task_metrics column list, so a change to
    // that list has to be repeated here. The time is the same `now` that the archive gets as
    // completed_at.
    w.raw(" SELECT \"metric_id\", \"metric_task\", \"id\", \"wall_time_ns\", 0, TRUE, ");
    w.param(int8(now)).raw(", ").ident(jobs_col::namespace_.name).raw(" FROM \"ended\") ");
    // Returns the ids that were really ended. The caller learns which entries were refused by
    // their absence, and a batch in which none passed gives no rows.
    w.raw("SELECT \"id\" FROM \"ended\"");
    return std::move(w).finish();
}
Statement workers_delete_sql(Dialect d, std::string worker_id) {
    return delete_where(d, workers::worker_id.table, eq(workers::worker_id, text(std::move(worker_id))));
}
// Matches the registration's details along with the id, so a row that a newer process has since
// written under the same worker id, with other details, is not removed.
Statement workers_delete_registration_sql(Dialect d, std::string worker_id, std::optional<std::string> hostname,
                                          std::optional<std::int32_t> pid, std::optional<std::int64_t> started_at) {
    return delete_where(d, workers::worker_id.table,
                        workers_registration_eq(std::move(worker_id), std::move(hostname), pid, started_at));
}
// Tests the heartbeat again inside the delete, because the ids were picked earlier. With a bound
// of 1000, a worker listed at 900 that has since reported at 1005 keeps its row.
Statement workers_delete_stale_sql(Dialect d, IdList ids, std::int64_t heartbeat_before) {
    return delete_where(d, workers::worker_id.table,
                        and_(workers_worker_id_in_sql(std::move(ids)), cmp(workers::last_heartbeat, Op::Lt, int8(heartbeat_before))));
}
Statement job_steps_delete_by_job_sql(Dialect d, std::string job_id) {
    return delete_where(d, job_steps::kTable, job_steps_job_id_eq(std::move(job_id)));
}
Statement task_logs_delete_by_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, task_logs::kTable, task_logs_where_id_in_sql(std::move(ids)));
}
// Removes the logs of whole jobs, where the form above takes the ids of single log rows.
Statement task_logs_delete_by_job_ids_sql(Dialect d, IdList ids) {
    return delete_where(d, task_logs::kTable, task_logs_where_job_id_in_sql(std::move(ids)));
}

}  // namespace kestro::sql
