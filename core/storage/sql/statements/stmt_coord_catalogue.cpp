/*
 * Renders row inserts, upserts, selects and embedded conditions with sample rows for one dialect
 * and collects them under names in a list. The sample functions build a row with or without its
 * optional fields, and a loop runs through both forms, so that a row statement is seen once with
 * values absent and once with them present. Rows without such a choice follow once, then batch
 * inserts for Postgres, then the selects and the conditions wrapped in a count. Entries stand in
 * the order of the add calls, and nothing is sent to a database here.
 */
#include "core/storage/sql/statements/stmt_coord_catalogue.hpp"

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/fragments/coordination_fragments.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"
#include "core/storage/sql/fragments/worker_fragments.hpp"
#include "core/storage/sql/statements/coordination_selects.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/topic_selects.hpp"

namespace kestro::sql {

namespace {

// With optionals false, the fields not set here keep the defaults of Job. The same job feeds both
// the jobs insert and the archived_jobs insert, so a change here alters both. status is Complete
// in both forms although completed_at is set in the full one alone: the values have to fill the
// statement, not tell a consistent story.
Job sample_job(bool optionals) {
    Job j;
    j.id = "00000000-0000-4000-8000-000000000001";
    j.queue = "default";
    j.task_name = "task";
    j.payload = {1, 2, 3};
    j.status = JobStatus::Complete;
    j.created_at = 1;
    j.scheduled_at = 2;
    j.timeout_ms = 300000;
    // A field that becomes optional in Job has to be assigned in this block too. Otherwise the
    // /all_present entry renders it as absent, and the two forms no longer differ in that column.
    if (optionals) {
        j.started_at = 3;
        j.completed_at = 4;
        j.result = Bytes{9};
        j.error = "boom";
        j.unique_key = "u";
        j.progress = 50;
        // An empty JSON object is a present value, unlike an unset optional, so this is enough to
        // reach the form with metadata.
        j.metadata = "{}";
        j.notes = "{}";
        j.cancel_requested = true;
        j.expires_at = 5;
        j.result_ttl_ms = 6;
        j.namespace_ = "ns";
        j.has_deps = true;
        j.debounce_key = "d";
    }
    return j;
}

DeadJobEntry sample_dead(bool optionals) {
    DeadJobEntry e;
    e.id = "dl-1";
    e.original_job_id = "job-1";
    e.queue = "default";
    e.task_name = "task";
    e.payload = {1};
    e.failed_at = 10;
    if (optionals) {
        e.error = "boom";
        e.metadata = "{}";
        e.notes = "{}";
        e.result_ttl_ms = 1;
        e.namespace_ = "ns";
        // origin_job_id is a different field from original_job_id above, which is set in both
        // forms. The values job-0 and job-1 differ, so a mix-up of the two shows in the
        // parameters. job_metadata and metadata are likewise two fields.
        e.origin_job_id = "job-0";
        e.job_metadata = "{}";
    }
    return e;
}

WorkerRow sample_worker(bool optionals) {
    // Designated initialisers must follow the order in which the fields are declared, so
    // reordering WorkerRow means reordering this line. The fields named here are those that both
    // forms share.
    WorkerRow w{.worker_id = "w1", .last_heartbeat = 1, .queues = "default", .status = "active", .threads = 1};
    if (optionals) {
        w.tags = "[]";
        w.resources = "{}";
        w.resource_health = "{}";
        w.started_at = 1;
        w.hostname = "host";
        w.pid = 42;
        w.pool_type = "async";
        w.sdk = "python";
        w.sdk_version = "1";
        w.registry_fingerprint = "f";
    }
    return w;
}

NewSubscriptionRow sample_subscription(bool optionals) {
    NewSubscriptionRow s{.topic = "t", .subscription_name = "s", .task_name = "task", .queue = "default",
                         .created_at = 1, .mode = "log"};
    // Both forms keep the mode log, so they differ in these four fields and nothing else.
    if (optionals) {
        s.owner_worker_id = "w1";
        s.priority = 1;
        s.max_retries = 2;
        s.timeout_ms = 3;
    }
    return s;
}

CircuitBreakerState sample_breaker(bool optionals) {
    CircuitBreakerState b;
    b.task_name = "task";
    // The three times get the values 1, 2 and 3, so that two columns bound in the wrong order can
    // be told apart in the rendered parameters.
    if (optionals) {
        b.last_failure_at = 1;
        b.opened_at = 2;
        b.half_open_at = 3;
    }
    return b;
}

PeriodicEntry sample_periodic(bool optionals) {
    // The expression has six fields where classic cron has five. Read with a leading seconds
    // field, it means second 0 of every minute.
    PeriodicEntry p{.name = "p", .task_name = "task", .cron_expr = "0 * * * * *", .queue = "default", .enabled = true,
                    .next_run = 1};
    if (optionals) {
        p.args = Bytes{1};
        p.kwargs = Bytes{2};
        p.timezone = "UTC";
    }
    return p;
}

// A probe that compiles a condition against its table, as a count, without running it.
Statement count_probe(Dialect d, std::string_view table, Expr where) {
    // A bare count names no column, so the column names in the text come from the condition alone.
    // There is no ordering parameter, and one could not simply be added: Postgres rejects an
    // ungrouped column in ORDER BY beside an aggregate.
    Select s{.table = table, .items = {count_all()}};
    s.where = std::move(where);
    return render(d, s);
}

}  // namespace

Catalogue stmt_coord_catalogue(Dialect d) {
    Catalogue c;
    // Both arguments are taken by value and moved on, so a statement fresh from its builder
    // reaches the list without a copy. c is captured by reference and has to be declared before
    // this lambda.
    const auto add = [&](std::string name, Statement s) { c.push_back({std::move(name), std::move(s)}); };
    const bool pg = d == Dialect::Postgres;

    // Each pass builds its rows afresh from the flag, so values set for the full form cannot leak
    // into the bare one.
    for (bool full : {false, true}) {
        // The type has to be std::string: "jobs_insert_row" + shape joins a literal with a string,
        // while two plain character pointers cannot be added.
        const std::string shape = full ? "/all_present" : "/optionals_absent";
        const Job job = sample_job(full);
        const DeadJobEntry dead = sample_dead(full);
        // The last two arguments are passed beside the job, so sample_job cannot switch them and
        // full is tested again here. The OptText around the literal is needed because a
        // conditional expression finds no common type for a character array and std::nullopt.
        add("jobs_insert_row" + shape, jobs_insert_row_sql(d, NewJobRow::from_job(job, full ? OptText("t") : std::nullopt,
                                                                               full ? OptText("s") : std::nullopt)));
        add("archived_jobs_insert_row" + shape, archived_jobs_insert_row_sql(d, ArchivedJobRow::from_job(job)));
        add("dead_letter_insert_row" + shape,
            dead_letter_insert_row_sql(d, DeadLetterRow::from_entry(dead, full ? OptText("t") : std::nullopt,
                                                                    full ? OptText("s") : std::nullopt)));
        // The fields are given by position, so their order must match the declaration of
        // MetricEntry. Swapping two fields of the same type there would still compile and put the
        // values into the wrong columns.
        add("task_metrics_insert_row" + shape,
            task_metrics_insert_row_sql(d, MetricEntry{"m", "task", "job", 1, 2, true, 3,
                                                       full ? std::optional<std::string>("ns") : std::nullopt}));
        add("task_logs_insert_row" + shape,
            task_logs_insert_row_sql(d, LogEntry{"l", "job", "task", "info", "hello",
                                                 full ? std::optional<std::string>("{}") : std::nullopt, 1,
                                                 full ? std::optional<std::string>("ns") : std::nullopt}));
        ReplayHistoryEntry replay{"r", "job", "job2", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        // Assigning a braced list replaces the whole entry, which is why the first four values are
        // repeated. The four that were absent are now two byte strings and two texts.
        if (full) replay = {"r", "job", "job2", 1, Bytes{1}, Bytes{2}, "e1", "e2"};
        add("replay_history_insert_row" + shape, replay_history_insert_row_sql(d, replay));
        JobStepRow step{.id = "st", .job_id = "job", .step_key = "k", .seq = 0, .kind = "run", .result_len = 0,
                        .created_at = 1};
        // result_len goes from 0 to 1 together with the one-byte result and has to be kept in step
        // with it by hand. result and wake_at are both set, so one row gives a value to either
        // column while kind stays run.
        if (full) {
            step.namespace_ = "ns";
            step.result = Blob{1};
            step.result_len = 1;
            step.wake_at = 5;
        }
        add("job_steps_insert_row" + shape, job_steps_insert_row_sql(d, step));
        TopicMessageRow message{.id = "m1", .topic = "t", .payload = {1}, .created_at = 1};
        if (full) {
            message.metadata = "{}";
            message.notes = "{}";
            message.expires_at = 9;
        }
        add("topic_messages_insert_row" + shape, topic_messages_insert_row_sql(d, message));
        // The same claim goes through two builders, the plain insert and
        // execution_claims_insert_if_absent, so both see the fourth field set and unset.
        const ExecutionClaimRow claim{"job", "w1", 1, full ? std::optional<std::int64_t>(7) : std::nullopt};
        add("execution_claims_insert_row" + shape, execution_claims_insert_row_sql(d, claim));
        add("periodic_tasks_replace_row" + shape, periodic_tasks_replace_row_sql(d, sample_periodic(full)));
        add("circuit_breakers_replace_row" + shape, circuit_breakers_replace_row_sql(d, sample_breaker(full)));
        add("workers_replace_row" + shape, workers_replace_row_sql(d, sample_worker(full)));
        add("topic_subscriptions_upsert_row" + shape, topic_subscriptions_upsert_row_sql(d, sample_subscription(full)));
        add("topics_upsert_row" + shape,
            topics_upsert_row_sql(d, TopicRow{"t", "log", full ? std::optional<std::int64_t>(60000) : std::nullopt, 1}));
        add("execution_claims_insert_if_absent" + shape, execution_claims_insert_if_absent_sql(d, claim));
    }
    // These rows are given no absent value. Inside the loop they would render the same text twice.
    add("job_errors_insert_row", job_errors_insert_row_sql(d, JobError{"e", "job", 1, "boom", 2}));
    add("job_dependencies_insert_row", job_dependencies_insert_row_sql(d, JobDependencyRow{"dep", "job", "other"}));
    add("queue_state_replace_row", queue_state_replace_row_sql(d, QueueStateRow{"default", true, 1}));
    add("rate_limits_replace_row", rate_limits_replace_row_sql(d, RateLimitRow{"queue:default", 1.5, 10, 2, 1}));
    add("distributed_locks_acquire_row", distributed_locks_acquire_row_sql(d, DistributedLockRow{"lock", "me", 1, 2}));
    add("topic_deliveries_upsert_row", topic_deliveries_upsert_row_sql(d, TopicDeliveryRow{"t", "s", "m1", false, 1, 5, 1}));
    add("dashboard_settings_upsert_row", dashboard_settings_upsert_row_sql(d, SettingRow{"k", "v", 1}));
    add("dashboard_settings_insert_if_absent", dashboard_settings_insert_if_absent_sql(d, SettingRow{"k", "v", 1}));

    // The batch builders take no dialect, so this test is what keeps them out of the SQLite list.
    // An empty batch is rendered too, since INSERT ... VALUES without a row is not valid SQL and
    // needs another text.
    if (pg) {
        const Job bare = sample_job(false);
        const Job full = sample_job(true);
        // The bare row stands before the full one on purpose of shape: the rows of one VALUES list
        // must have the same number of columns, so a value absent in the first row still has to
        // take up its place beside the second.
        const NewJobRow rows[] = {NewJobRow::from_job(bare, std::nullopt, std::nullopt),
                                  NewJobRow::from_job(full, "t", "s")};
        add("jobs_insert_or_empty_select/empty", jobs_insert_or_empty_select_sql({}));
        // The span covers the first element alone, so this entry is a batch of one bare row. The
        // next entry passes the whole array of two.
        add("jobs_insert_or_empty_select/one", jobs_insert_or_empty_select_sql(std::span(rows, 1)));
        add("jobs_insert_or_empty_select/mixed_rows", jobs_insert_or_empty_select_sql(rows));
        const ExecutionClaimRow claims[] = {{"j1", "w", 1, 5}, {"j2", "w", 1, std::nullopt}};
        add("execution_claims_batch_insert_returning/empty", execution_claims_batch_insert_returning_sql({}));
        add("execution_claims_batch_insert_returning/two", execution_claims_batch_insert_returning_sql(claims));
    }

    add("topics_all_select", topics_all_select_sql(d));
    add("topic_subscriptions_all_select", topic_subscriptions_all_select_sql(d));
    add("workers_all_select", workers_all_select_sql(d));
    add("circuit_breakers_all_select", circuit_breakers_all_select_sql(d));
    add("periodic_tasks_all_select", periodic_tasks_all_select_sql(d));
    add("dashboard_settings_all_select", dashboard_settings_all_select_sql(d));
    add("topics_by_name_select", topics_by_name_select_sql(d, "t"));
    // Here "s" stands before "t", the reverse of the topic_subscriptions selects further down.
    // Both are strings, so the compiler does not notice a swap.
    add("topic_messages_lease_candidates_select", topic_messages_lease_candidates_select_sql(d, "s", "t", 1, 10));
    add("topic_messages_oldest_ids_select", topic_messages_oldest_ids_select_sql(d, "t", 10));
    add("topic_messages_ids_upto_select", topic_messages_ids_upto_select_sql(d, "t", "m1", 10));
    add("topic_messages_expired_ids_select", topic_messages_expired_ids_select_sql(d, 1, 10));
    add("topic_deliveries_message_counts_select/empty", topic_deliveries_message_counts_select_sql(d, "t", {}));
    add("topic_deliveries_message_counts_select/one", topic_deliveries_message_counts_select_sql(d, "t", {"m1"}));
    add("topic_deliveries_message_counts_select/many",
        topic_deliveries_message_counts_select_sql(d, "t", {"m1", "m2", "m3"}));
    add("topic_deliveries_subscriptions_select", topic_deliveries_subscriptions_select_sql(d));
    add("topic_subscriptions_active_by_topic_select", topic_subscriptions_active_by_topic_select_sql(d, "t"));
    add("topic_subscriptions_mode_check_select", topic_subscriptions_mode_check_select_sql(d, "t", "s"));
    add("topic_subscriptions_cursor_select", topic_subscriptions_cursor_select_sql(d, "t", "s"));
    add("topic_subscriptions_by_mode_select", topic_subscriptions_by_mode_select_sql(d));
    add("topic_subscriptions_cursors_by_mode_select", topic_subscriptions_cursors_by_mode_select_sql(d));
    add("topic_subscriptions_topic_cursors_by_mode_select", topic_subscriptions_topic_cursors_by_mode_select_sql(d));

    add("workers_stale_ids_select", workers_stale_ids_select_sql(d, 1));
    add("workers_live_ids_select", workers_live_ids_select_sql(d, 1));
    // SQLite has no row-lock clause, yet this select and the next are listed for both dialects, so
    // their builders need the dialect to choose a text.
    add("workers_heartbeat_locked_select", workers_heartbeat_locked_select_sql(d, "w"));
    add("workers_by_id_locked_select", workers_by_id_locked_select_sql(d, "w"));
    add("circuit_breakers_by_task_select", circuit_breakers_by_task_select_sql(d, "task"));
    // The Postgres counterpart is rate_limits_for_update_raw in stmt_aux_catalogue, so each
    // dialect has one keyed read of this table in the lists.
    if (!pg) add("rate_limits_by_key_select", rate_limits_by_key_select_sql_sqlite("queue:default"));
    add("periodic_tasks_due_select", periodic_tasks_due_select_sql(d, 1));
    add("queue_state_paused_queues_select", queue_state_paused_queues_select_sql(d));
    add("dashboard_settings_by_key_select", dashboard_settings_by_key_select_sql(d, "k"));
    add("distributed_locks_by_name_select", distributed_locks_by_name_select_sql(d, "lock"));

    // The conditions other statements embed, each compiled against its table.
    add("fragment/topic_subscriptions_cursor_advance_filter",
        count_probe(d, "topic_subscriptions", topic_subscriptions_cursor_advance_filter("t", "s", "log", "m1")));
    add("fragment/topic_subscriptions_orphaned_filter/empty",
        count_probe(d, "topic_subscriptions", topic_subscriptions_orphaned_filter({}, 1)));
    add("fragment/topic_subscriptions_orphaned_filter/two",
        count_probe(d, "topic_subscriptions", topic_subscriptions_orphaned_filter({"w1", "w2"}, 1)));
    add("fragment/topic_messages_topic_after_cursor",
        count_probe(d, "topic_messages", topic_messages_topic_after_cursor("t", std::string("m1"))));
    add("fragment/topic_deliveries_unacked_key_eq",
        count_probe(d, "topic_deliveries", topic_deliveries_unacked_key_eq("t", "s", "m1")));
    add("fragment/topic_deliveries_topic_messages_in",
        count_probe(d, "topic_deliveries", topic_deliveries_topic_messages_in("t", {"m1"})));
    add("fragment/workers_stale_in_list/empty", count_probe(d, "workers", workers_stale_in_list({}, 1)));
    add("fragment/workers_stale_in_list/two", count_probe(d, "workers", workers_stale_in_list({"a", "b"}, 1)));
    add("fragment/workers_worker_id_eq", count_probe(d, "workers", workers_worker_id_eq("w")));
    add("fragment/workers_registration_eq/full", count_probe(d, "workers", workers_registration_eq("w", "h", 7, 1)));
    // In SQL a comparison with = NULL is never true, so an absent value cannot just be bound in
    // place of "h" or 7. The condition needs another form for it, which this entry renders.
    add("fragment/workers_registration_eq/absent",
        count_probe(d, "workers", workers_registration_eq("w", std::nullopt, std::nullopt, 1)));
    add("fragment/queue_state_queue_name_eq", count_probe(d, "queue_state", queue_state_queue_name_eq("q")));
    add("fragment/distributed_locks_name_and_owner",
        count_probe(d, "distributed_locks", distributed_locks_name_and_owner("l", "o")));
    add("fragment/distributed_locks_expired", count_probe(d, "distributed_locks", distributed_locks_expired(1)));
    add("fragment/dashboard_settings_key_and_value",
        count_probe(d, "dashboard_settings", dashboard_settings_key_and_value("k", "v")));
    add("fragment/periodic_tasks_name_eq", count_probe(d, "periodic_tasks", periodic_tasks_name_eq("p")));
    return c;
}

}  // namespace kestro::sql
