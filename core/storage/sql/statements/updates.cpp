/*
 * Builds the UPDATE statements for periodic tasks, execution claims, topic deliveries and
 * subscriptions, locks, settings, jobs and workers. Each function pairs a list of assignments with
 * a WHERE guard and renders both for a dialect, nearly always through one local helper. The guard
 * carries the concurrency rule: where it tests a status, owner or earlier value as well as the
 * key, a writer that comes too late changes no row, and the changed-row count tells the store so.
 * Where it tests the key alone, the write overwrites whatever is stored. Nothing is executed here
 * and no state is shared between calls.
 */
#include "core/storage/sql/statements/updates.hpp"

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/workers.hpp"
#include "core/storage/sql/fragments/coordination_fragments.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"
#include "core/storage/sql/fragments/worker_fragments.hpp"

namespace kestro::sql {

namespace {

// An update's text is fixed by its shape, like any other statement's: it stays prepared on the
// connection unless a list in it marks it otherwise.
Statement update(Dialect d, std::string_view table, SetList set, Expr where) {
    // Takes no tail, so a statement that needs one, such as RETURNING, has to call render itself.
    return render(d, Update{.table = table, .assignments = std::move(set), .where = std::move(where)});
}


}  // namespace

Statement periodic_tasks_update_enabled_sql(Dialect d, bool enabled, std::string name) {
    return update(d, periodic_tasks::kTable, {set(periodic_tasks::enabled, boolean(enabled))},
                  periodic_tasks_name_eq(std::move(name)));
}

// Guarded by name alone, so it overwrites the run times whatever they are. Where two scans may
// compete for one fire time, periodic_tasks_take_fire_sql is the one to use.
Statement periodic_tasks_update_run_times_sql(Dialect d, std::int64_t last_run, std::int64_t next_run, std::string name) {
    return update(d, periodic_tasks::kTable, periodic_tasks_run_times_set(last_run, next_run),
                  periodic_tasks_name_eq(std::move(name)));
}

// Example: two scans both read next_run 1000 and want to move it to 1060. The first matches and
// writes 1060; the second still looks for 1000 and changes no row, so only the first may fire the
// task. This relies on the new next_run being different from due_next_run, otherwise the guard
// would hold again for the second scan.
Statement periodic_tasks_take_fire_sql(Dialect d, std::int64_t last_run, std::int64_t next_run, std::string name,
                                       std::int64_t due_next_run) {
    return update(d, periodic_tasks::kTable, periodic_tasks_run_times_set(last_run, next_run),
                  and_(periodic_tasks_name_eq(std::move(name)), eq(periodic_tasks::next_run, int8(due_next_run))));
}

// The job id and the current owner are both in the guard. If A and B each try to take a claim from
// C, the first success replaces C as owner and the other changes no row.
Statement execution_claims_update_owner_sql(Dialect d, std::string new_owner, std::int64_t claimed_at,
                                            std::optional<std::int64_t> epoch, std::string job_id,
                                            std::string current_owner) {
    return update(d, execution_claims::kTable, execution_claims_claim_set(std::move(new_owner), claimed_at, epoch),
                  execution_claims_job_worker_eq(std::move(job_id), std::move(current_owner)));
}

// The guard asks for an unacknowledged row, so a repeated acknowledgement changes nothing and a
// count of 0 does not tell a second ack from a delivery that never existed.
Statement topic_deliveries_update_acked_sql(Dialect d, std::string topic, std::string sub, std::string message_id) {
    return update(d, topic_deliveries::kTable, {set(topic_deliveries::acked, boolean(true))},
                  topic_deliveries_unacked_key_eq(std::move(topic), std::move(sub), std::move(message_id)));
}

// Shares its guard with the acknowledgement: once a delivery is acknowledged, a late extension or
// nack no longer touches it. An expiry of 0 lies in the past for any positive clock value, so the
// lease candidates select can offer the message again at once.
Statement topic_deliveries_update_lease_sql(Dialect d, std::int64_t lease_expires_at, std::string topic,
                                            std::string sub, std::string message_id) {
    return update(d, topic_deliveries::kTable, {topic_deliveries_lease_expires_at_assign(lease_expires_at)},
                  topic_deliveries_unacked_key_eq(std::move(topic), std::move(sub), std::move(message_id)));
}

// The guard names only the lock and tests neither the expiry nor the previous owner. The caller
// must have checked the expiry while holding the row locked, or it could take a lock that is still
// in use.
Statement distributed_locks_update_owner_sql_pg(std::string owner_id, std::int64_t acquired_at, std::int64_t expires_at,
                                                std::string lock_name) {
    return update(Dialect::Postgres, distributed_locks::kTable, distributed_locks_owner_set(std::move(owner_id), acquired_at, expires_at),
                  distributed_locks_lock_name_eq(std::move(lock_name)));
}

// The owner is part of the guard, so a holder whose lock was taken over changes no row and learns
// from the count that it has lost it.
Statement distributed_locks_update_expires_at_sql(Dialect d, std::int64_t expires_at, std::string lock_name,
                                                  std::string owner_id) {
    return update(d, distributed_locks::kTable, {distributed_locks_expires_at_assign(expires_at)},
                  distributed_locks_name_and_owner(std::move(lock_name), std::move(owner_id)));
}

// Example: with "a" stored, two writers both expect "a"; the first writes "b", and the second then
// finds "b" and changes nothing. A key that has no row also gives a count of 0, since an UPDATE
// never inserts.
Statement dashboard_settings_update_value_if_sql(Dialect d, std::string value, std::int64_t updated_at, std::string key,
                                                 std::string expected) {
    return update(d, dashboard_settings::kTable, dashboard_settings_value_set(std::move(value), updated_at),
                  dashboard_settings_key_and_value(std::move(key), std::move(expected)));
}

Statement topic_subscriptions_update_cursor_sql(Dialect d, std::string cursor, std::string topic, std::string sub) {
    // The filter is built first because it needs the cursor's text, which the next line moves into
    // the assignment. Building it afterwards would compare against a moved-from string.
    Expr filter = topic_subscriptions_cursor_advance_filter(std::move(topic), std::move(sub), "log", cursor);
    return update(d, topic_subscriptions::kTable, {set(topic_subscriptions::cursor, text(std::move(cursor)))}, std::move(filter));
}

Statement topic_subscriptions_update_active_sql(Dialect d, bool active, std::string topic, std::string sub) {
    return update(d, topic_subscriptions::kTable, {set(topic_subscriptions::active, boolean(active))}, topic_subscriptions_key_eq(std::move(topic), std::move(sub)));
}

// No status is tested, so the time is written whatever state the job is in; a caller that cares
// must make sure of the state itself.
Statement jobs_update_scheduled_at_sql(Dialect d, std::int64_t scheduled_at, std::string id) {
    return update(d, jobs_col::kTable, {jobs_scheduled_at_assign(scheduled_at)}, jobs_id_eq(std::move(id)));
}

// Time and payload change in one statement, so no reader sees the new time with the old payload.
// As above, only the id is tested.
Statement jobs_update_schedule_payload_sql(Dialect d, std::int64_t scheduled_at, Blob payload, std::string id) {
    return update(d, jobs_col::kTable, jobs_reschedule_payload_set(scheduled_at, std::move(payload)),
                  jobs_id_eq(std::move(id)));
}

// Example: two workers pick the same Pending job. The first sets it to Running; the second still
// expects Pending, changes no row and must not run the job.
Statement jobs_update_start_sql(Dialect d, JobStatus status, std::int64_t started_at, std::string id, JobStatus expected) {
    return update(d, jobs_col::kTable, jobs_start_set(status, started_at), jobs_id_status_eq(std::move(id), expected));
}

// Both statuses are fixed here, unlike in the single-job form. Ids that are no longer Pending are
// skipped: of three ids with one already started elsewhere, two records come back. The caller must
// work from the returned records, not from the ids it sent. RETURNING reads the rows after the
// update, so they already show Running.
Statement jobs_update_start_returning_sql_pg(std::vector<std::string> ids, std::int64_t started_at) {
    return render(Dialect::Postgres,
                  Update{.table = jobs_col::kTable,
                         .assignments = jobs_start_set(JobStatus::Running, started_at),
                         .where = jobs_ids_with_status(std::move(ids), JobStatus::Pending),
                         .tail = Expr{[](Writer& w) { w.raw("RETURNING ").columns(jobs_job_record_columns()); }}});
}

// Writes the same list of columns as jobs_update_reschedule_sql, but only while the job still has
// the expected status, so a job that has moved on in the meantime keeps its newer state.
Statement jobs_update_state_sql(Dialect d, JobStatus status, std::int64_t scheduled_at,
                                std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                                std::optional<std::string> error, std::string id, JobStatus expected) {
    return update(d, jobs_col::kTable, jobs_state_set(status, scheduled_at, started_at, completed_at, std::move(error)),
                  jobs_id_status_eq(std::move(id), expected));
}

// The status and the cancel flag are written together, so a requeued job is never visible with its
// new status and the old flag. The values are only read from v, which the caller can use again.
Statement jobs_update_state_cancel_sql(Dialect d, const RequeueValues& v, std::string id, JobStatus expected,
                                       const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable,
                  jobs_state_cancel_set(v.status, v.scheduled_at, v.started_at, v.completed_at, v.error,
                                        v.cancel_requested),
                  jobs_and_namespace(jobs_id_status_eq(std::move(id), expected), ns));
}

Statement workers_update_status_sql(Dialect d, std::string status, std::string worker_id) {
    return update(d, workers::kTable, {workers_status_assign(std::move(status))},
                  workers_worker_id_eq(std::move(worker_id)));
}

// Matches on the worker id alone, so it refreshes the row whichever process registered it; the
// registration form below is stricter.
Statement workers_update_heartbeat_sql(Dialect d, std::int64_t last_heartbeat, std::optional<std::string> resource_health,
                                       std::string worker_id) {
    return update(d, workers::kTable, workers_heartbeat_set(last_heartbeat, std::move(resource_health)),
                  workers_worker_id_eq(std::move(worker_id)));
}

// Hostname, pid and start time are tested along with the id. If a worker restarts under the same
// id with a new pid, a late heartbeat from the old process changes no row and cannot keep the new
// registration looking alive.
Statement workers_update_registration_heartbeat_sql(Dialect d, std::int64_t last_heartbeat,
                                                    std::optional<std::string> status, std::string worker_id,
                                                    std::optional<std::string> hostname,
                                                    std::optional<std::int32_t> pid, std::optional<std::int64_t> started_at) {
    // The local variable hides the function of the same name, even within its own initializer,
    // hence the sql:: qualifier.
    SetList set{sql::set(workers::last_heartbeat, int8(last_heartbeat))};
    // Without a status the column is left out of the SET list, so the stored status stays as it
    // is. The statement therefore has two text shapes.
    if (status) set.push_back(workers_status_assign(std::move(*status)));
    return update(d, workers::kTable, std::move(set),
                  workers_registration_eq(std::move(worker_id), std::move(hostname), pid, started_at));
}

// The expected status stops a request from reaching a job that has changed state since it was
// read, for example one that finished in between.
Statement jobs_update_cancel_requested_sql(Dialect d, std::int32_t cancel_requested, std::string id, JobStatus expected,
                                           const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable, {jobs_cancel_requested_assign(cancel_requested)},
                  jobs_and_namespace(jobs_id_status_eq(std::move(id), expected), ns));
}

// Needs no expected status, so a late report can still change the progress of a job that has
// ended.
Statement jobs_update_progress_sql(Dialect d, std::int32_t progress, std::string id, const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable, {jobs_progress_assign(progress)}, jobs_and_namespace(jobs_id_eq(std::move(id)), ns));
}

// Unlike jobs_update_state_sql it does not test the current status: the given state replaces any
// other, and a count of 0 means that the id, or the id within the namespace, was not found.
Statement jobs_update_reschedule_sql(Dialect d, JobStatus status, std::int64_t scheduled_at,
                                     std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                                     std::optional<std::string> error, std::string id,
                                     const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable, jobs_state_set(status, scheduled_at, started_at, completed_at, std::move(error)),
                  jobs_and_namespace(jobs_id_eq(std::move(id)), ns));
}

// Because the increment is added to the stored count, concurrent raises are not lost: a count of 2
// raised by 1 from two connections ends at 4, where writing back a value read earlier could leave
// 3. An increment of 0 reschedules without using up a retry.
Statement jobs_update_retry_sql(Dialect d, JobStatus status, std::int64_t scheduled_at, std::int32_t retry_increment,
                               std::optional<std::int64_t> started_at, std::optional<std::int64_t> completed_at,
                               std::optional<std::string> error, std::string id, const std::optional<std::string>& ns) {
    return update(d, jobs_col::kTable,
                  jobs_retry_set(status, scheduled_at, retry_increment, started_at, completed_at, std::move(error)),
                  jobs_and_namespace(jobs_id_eq(std::move(id)), ns));
}

}  // namespace kestro::sql
