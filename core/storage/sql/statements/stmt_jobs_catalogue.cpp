/*
 * Renders job selects, counts and updates, then the composed listings of jobs and other tables,
 * for one dialect and returns them as named entries. A builder with an optional argument is
 * usually called twice, with the value and without it, and the suffix of the name tells which. The
 * shared samples at the top are passed to many builders, so changing one changes many entries at
 * once. Statements written for Postgres alone are added in place behind a test of the dialect,
 * which keeps them beside their relatives.
 */
#include "core/storage/sql/statements/stmt_jobs_catalogue.hpp"

#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"

namespace kestro::sql {

Catalogue stmt_jobs_catalogue(Dialect d) {
    const std::optional<std::string> ns = "tenant";
    // An empty optional with a fixed type. Passing it by name marks the argument that is left out,
    // while a bare std::nullopt would fit an optional of any type.
    const std::optional<std::string> none;
    const std::vector<std::string> no_ids;
    // Three ids are used for the /many entries and no_ids for the /empty ones, because a list
    // condition may need another text when there is nothing to list.
    const std::vector<std::string> ids = {"a", "b", "c"};
    const bool pg = d == Dialect::Postgres;
    Catalogue c;
    auto add = [&](std::string name, Statement s) { c.push_back({std::move(name), std::move(s)}); };

    // Dispatch.
    add("jobs_claim_select/fifo_ns", jobs_claim_select_sql(d, "q", 1, ns, false, 100));
    // The two entries vary the order flag and the namespace together: false with a namespace
    // above, true without one here. Each value of either argument is seen once, and the other two
    // pairings are not rendered.
    add("jobs_claim_select/lifo_no_ns", jobs_claim_select_sql(d, "q", 1, none, true, 100));
    add("jobs_claim_ready_select/fifo_ns", jobs_claim_ready_select_sql(d, "q", 1, ns, false, 100));
    add("jobs_claim_ready_select/lifo_no_ns", jobs_claim_ready_select_sql(d, "q", 1, none, true, 100));
    add("jobs_debounce_pending_select/ns", jobs_debounce_pending_select_sql(d, "k", ns));
    add("jobs_debounce_pending_select/no_ns", jobs_debounce_pending_select_sql(d, "k", none));

    // Lookups.
    add("jobs_by_id_select", jobs_by_id_select_sql(d, "id"));
    // FOR KEY SHARE is a Postgres row lock. It holds off a delete of the row or a change of its
    // key, but lets other updates through. SQLite has no such clause, so the builder takes no
    // dialect and is called under this test.
    if (pg) add("jobs_ids_key_share_select", jobs_ids_key_share_select_sql_pg(ids));
    add("jobs_by_id_status_select", jobs_by_id_status_select_sql(d, "id", JobStatus::Pending));
    add("jobs_expired_pending_select", jobs_expired_pending_select_sql(d, 1));
    // The lock is an argument here, and the entry is rendered for both dialects. In Postgres, SKIP
    // LOCKED passes over rows that another transaction holds instead of waiting for them, so two
    // concurrent readers do not get the same rows.
    add("jobs_expired_pending_select/locked", jobs_expired_pending_select_sql(d, 1, RowLock::ForNoKeyUpdateSkipLocked));
    add("jobs_by_status_queue_select/no_ns", jobs_by_status_queue_select_sql(d, "q", none));
    add("jobs_by_status_queue_select/ns", jobs_by_status_queue_select_sql(d, "q", ns));
    add("jobs_by_status_task_select/no_ns", jobs_by_status_task_select_sql(d, "t", none));
    add("jobs_by_status_task_select/ns", jobs_by_status_task_select_sql(d, "t", ns));
    add("jobs_cancel_flag_select", jobs_cancel_flag_select_sql(d, "id"));
    add("jobs_state_select", jobs_state_select_sql(d, "id"));
    if (pg) add("jobs_state_for_update_select", jobs_state_for_update_select_sql_pg("id"));

    // Counts.
    add("jobs_count_by_queue_status", jobs_count_by_queue_status_sql(d, "q", JobStatus::Pending));
    add("jobs_count_ids_not_status/empty", jobs_count_ids_not_status_sql(d, no_ids, JobStatus::Complete));
    add("jobs_count_ids_not_status/many", jobs_count_ids_not_status_sql(d, ids, JobStatus::Complete));
    add("jobs_status_counts/no_ns", jobs_status_counts_sql(d, none));
    add("jobs_status_counts/ns", jobs_status_counts_sql(d, ns));
    add("jobs_status_counts_by_queue/no_ns", jobs_status_counts_by_queue_sql(d, "q", none));
    add("jobs_status_counts_by_queue/ns", jobs_status_counts_by_queue_sql(d, "q", ns));
    add("jobs_queue_status_counts/no_ns", jobs_queue_status_counts_sql(d, none));
    add("jobs_queue_status_counts/ns", jobs_queue_status_counts_sql(d, ns));
    add("jobs_subscription_oldest_pending", jobs_subscription_oldest_pending_sql(d));
    add("jobs_subscription_status_counts", jobs_subscription_status_counts_sql(d));

    // Updates.
    add("periodic_tasks_update_enabled", periodic_tasks_update_enabled_sql(d, true, "p"));
    add("periodic_tasks_update_run_times", periodic_tasks_update_run_times_sql(d, 1, 2, "p"));
    // Arguments follow the order of an UPDATE, with new values before those that pick the row:
    // "new" is the owner to write and "old" the one expected in the row. Both are strings, so a
    // swap compiles. The same order holds for the other updates in this block, except
    // jobs_update_start_returning, which takes its ids first.
    add("execution_claims_update_owner/epoch", execution_claims_update_owner_sql(d, "new", 1, 7, "j", "old"));
    add("execution_claims_update_owner/no_epoch", execution_claims_update_owner_sql(d, "new", 1, std::nullopt, "j", "old"));
    add("topic_deliveries_update_acked", topic_deliveries_update_acked_sql(d, "t", "s", "m"));
    add("topic_deliveries_update_lease", topic_deliveries_update_lease_sql(d, 0, "t", "s", "m"));
    if (pg) add("distributed_locks_update_owner", distributed_locks_update_owner_sql_pg("o", 1, 2, "l"));
    add("distributed_locks_update_expires_at", distributed_locks_update_expires_at_sql(d, 2, "l", "o"));
    // "v" is the value to write and "old" the one that must still be stored. If another writer has
    // changed it in the meantime, such an update matches no row.
    add("dashboard_settings_update_value_if", dashboard_settings_update_value_if_sql(d, "v", 1, "k", "old"));
    add("topic_subscriptions_update_cursor", topic_subscriptions_update_cursor_sql(d, "c", "t", "s"));
    add("topic_subscriptions_update_active", topic_subscriptions_update_active_sql(d, false, "t", "s"));
    add("jobs_update_scheduled_at", jobs_update_scheduled_at_sql(d, 1, "id"));
    add("jobs_update_schedule_payload", jobs_update_schedule_payload_sql(d, 1, Blob{1, 2}, "id"));
    // Two statuses are passed: Running is the one to set, and Pending the one the job must still
    // have. Swapping them compiles, since both are of type JobStatus.
    add("jobs_update_start", jobs_update_start_sql(d, JobStatus::Running, 1, "id", JobStatus::Pending));
    if (pg) add("jobs_update_start_returning", jobs_update_start_returning_sql_pg({"a", "b"}, 1));
    // The three absent optionals stand between the new values and the id. Here too the first
    // status is the one to write and the last the one expected.
    add("jobs_update_state", jobs_update_state_sql(d, JobStatus::Pending, 1, std::nullopt, std::nullopt, std::nullopt,
                                                    "id", JobStatus::Running));
    add("jobs_update_state_cancel/no_ns", jobs_update_state_cancel_sql(d, RequeueValues{}, "id", JobStatus::Running, none));
    add("jobs_update_state_cancel/ns", jobs_update_state_cancel_sql(d, RequeueValues{}, "id", JobStatus::Running, ns));
    add("workers_update_status", workers_update_status_sql(d, "draining", "w"));
    add("workers_update_heartbeat/health", workers_update_heartbeat_sql(d, 1, "{}", "w"));
    add("workers_update_heartbeat/no_health", workers_update_heartbeat_sql(d, 1, std::nullopt, "w"));
    add("workers_update_registration_heartbeat/status",
        workers_update_registration_heartbeat_sql(d, 1, "draining", "w", "h", 7, 1));
    // Compared with the /status entry, the status is absent and so are the two values after "w".
    // They belong to the match on the registration, where an absent value cannot be tested with a
    // plain equals sign.
    add("workers_update_registration_heartbeat/stamp",
        workers_update_registration_heartbeat_sql(d, 1, std::nullopt, "w", std::nullopt, std::nullopt, 1));
    add("jobs_update_cancel_requested/no_ns", jobs_update_cancel_requested_sql(d, 1, "id", JobStatus::Running, none));
    add("jobs_update_cancel_requested/ns", jobs_update_cancel_requested_sql(d, 1, "id", JobStatus::Running, ns));
    add("jobs_update_progress/no_ns", jobs_update_progress_sql(d, 50, "id", none));
    add("jobs_update_progress/ns", jobs_update_progress_sql(d, 50, "id", ns));
    add("jobs_update_reschedule/no_ns", jobs_update_reschedule_sql(d, JobStatus::Pending, 1, std::nullopt, std::nullopt,
                                                                   std::nullopt, "id", none));
    // This entry changes more than its suffix says: besides the namespace it passes 2, 3 and "e"
    // where the /no_ns entry has absent values. The pair for jobs_update_retry is built the same
    // way.
    add("jobs_update_reschedule/ns", jobs_update_reschedule_sql(d, JobStatus::Pending, 1, 2, 3, "e", "id", ns));
    add("jobs_update_retry/no_ns", jobs_update_retry_sql(d, JobStatus::Pending, 1, 1, std::nullopt, std::nullopt,
                                                         std::nullopt, "id", none));
    add("jobs_update_retry/ns", jobs_update_retry_sql(d, JobStatus::Pending, 1, 1, 2, 3, "e", "id", ns));

    // Composed job listings and look-ups.
    JobListFilter all{.status = JobStatus::Pending, .queue = "q", .task_name = "t", .metadata_like = "m",
                      .error_like = "e", .created_after = 1, .created_before = 2, .namespace_ = ns};
    // {} is a JobListFilter with no field set. The next entry uses all, which sets eight, so the
    // two give the shortest and the longest condition. A new filter field has to be added to all
    // as well, or its clause is not rendered.
    add("jobs_list_filtered/no_filter", jobs_list_filtered_select_sql(d, {}, 10, 0));
    add("jobs_list_filtered/all_filters", jobs_list_filtered_select_sql(d, all, 10, 5));
    add("jobs_list_filtered_after/no_cursor", jobs_list_filtered_after_select_sql(d, {}, std::nullopt, 10));
    // The position is a pair: a number to order by and an id that decides between rows sharing
    // that number. With the number alone, rows that also have 5 could be skipped or repeated where
    // one page ends and the next begins.
    add("jobs_list_filtered_after/all", jobs_list_filtered_after_select_sql(d, all, KeysetPosition{5, "id"}, 10));
    add("jobs_timed_out/no_ns", jobs_timed_out_select_sql(d, 1, none));
    add("jobs_timed_out/ns", jobs_timed_out_select_sql(d, 1, ns));
    add("jobs_orphaned/empty", jobs_orphaned_select_sql(d, no_ids, none));
    add("jobs_orphaned/many_ns", jobs_orphaned_select_sql(d, ids, ns));
    add("jobs_unclaimed_running/no_ns", jobs_unclaimed_running_select_sql(d, 1, none));
    add("jobs_unclaimed_running/ns", jobs_unclaimed_running_select_sql(d, 1, ns));
    add("jobs_claimed_before/no_ns", jobs_claimed_before_select_sql(d, "w", 1, none));
    add("jobs_claimed_before/ns", jobs_claimed_before_select_sql(d, "w", 1, ns));
    add("jobs_count_running_by_task/no_ns", jobs_count_running_by_task_sql(d, "t", none));
    add("jobs_count_running_by_task/ns", jobs_count_running_by_task_sql(d, "t", ns));
    add("jobs_count_running_by_queue/no_ns", jobs_count_running_by_queue_sql(d, "q", none));
    add("jobs_count_running_by_queue/ns", jobs_count_running_by_queue_sql(d, "q", ns));
    add("jobs_live_unique/no_ns", jobs_live_unique_select_sql(d, "u", none));
    add("jobs_live_unique/ns", jobs_live_unique_select_sql(d, "u", ns));
    add("jobs_pending_among/empty", jobs_pending_among_select_sql(d, no_ids, none));
    add("jobs_pending_among/many_ns", jobs_pending_among_select_sql(d, ids, ns));
    add("jobs_by_id_status_scoped/no_ns", jobs_by_id_status_scoped_select_sql(d, "id", JobStatus::Running, none));
    add("jobs_by_id_status_scoped/ns", jobs_by_id_status_scoped_select_sql(d, "id", JobStatus::Running, ns));

    // Composed listings of the other tables.
    const KeysetPosition pos{5, "id"};
    add("archived_list_filtered/no_filter", archived_list_filtered_select_sql(d, {}, 10, 0));
    add("archived_list_filtered/all_filters", archived_list_filtered_select_sql(d, all, 10, 5));
    // The archive listings take the same filter type as the job listings, so all serves both and a
    // change to it reaches both tables.
    add("archived_list_filtered_after/all", archived_list_filtered_after_select_sql(d, all, pos, 10));
    add("archived_list/no_ns", archived_list_select_sql(d, none, 10, 0));
    add("archived_list_after/ns_cursor", archived_list_after_select_sql(d, ns, pos, 10));
    add("dead_letters/no_ns", dead_letters_select_sql(d, none, 10, 0));
    add("dead_letters/ns", dead_letters_select_sql(d, ns, 10, 5));
    add("dead_letters_after/cursor_ns", dead_letters_after_select_sql(d, pos, ns, 10));
    // The cursor comes before the namespace here, while archived_list_after takes the namespace
    // first. Swapped values would not compile, but std::nullopt fits either place, so the order
    // needs care when both are absent.
    add("dead_letters_after/none", dead_letters_after_select_sql(d, std::nullopt, none, 10));
    add("dead_letters_by_task/ns", dead_letters_by_task_select_sql(d, "t", ns, 10, 0));
    // Fields not named keep the defaults of the struct. The next entry sets queues, shed and the
    // namespace together, so those three vary as one.
    add("dlq_auto_retry/empty_no_ns", dlq_auto_retry_candidates_select_sql(d, {.cutoff = 1, .ceiling = 2, .limit = 10}));
    add("dlq_auto_retry/many_ns", dlq_auto_retry_candidates_select_sql(
                                      d, {.cutoff = 1, .ceiling = 2, .queues = ids, .shed = true, .namespace_ = ns, .limit = 10}));
    add("job_steps_load/no_ns", job_steps_load_select_sql(d, "j", none));
    add("job_steps_load/ns", job_steps_load_select_sql(d, "j", ns));
    add("task_logs_for_job/ns", task_logs_for_job_select_sql(d, "j", ns));
    add("task_logs_query/since_only", task_logs_query_select_sql(d, {.since = 1, .limit = 10}));
    add("task_logs_query/all", task_logs_query_select_sql(d, {.since = 1, .task_name = "t", .level = "info", .namespace_ = ns, .limit = 10}));
    add("task_metrics/since_only", task_metrics_select_sql(d, 1, std::nullopt, none));
    add("task_metrics/all", task_metrics_select_sql(d, 1, "t", ns));
    add("topic_messages_read/no_cursor", topic_messages_read_select_sql(d, "t", std::nullopt, 10));
    // A topic cursor is a single message id and not a KeysetPosition, so the listing needs no
    // second value to break ties.
    add("topic_messages_read/cursor", topic_messages_read_select_sql(d, "t", "m", 10));
    add("topic_log_stats/no_cursor", topic_log_stats_select_sql(d, "t", std::nullopt));
    // As with the read above, the cursor is rendered both absent and present, since without one
    // there is no id to compare with.
    add("topic_log_stats/cursor", topic_log_stats_select_sql(d, "t", "m"));
    return c;
}

}  // namespace kestro::sql
