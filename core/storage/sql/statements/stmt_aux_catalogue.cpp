/*
 * Calls statement builders with fixed sample inputs for one dialect and returns the rendered
 * statements as a list of name and statement pairs. Complete statements come first, straight from
 * their builders. Conditions and orderings that cannot stand alone are then put into a small
 * select and appended under the prefix fragment/, and four raw texts close the list when the
 * dialect is Postgres. No connection is passed in, so a text that a server would reject is still
 * listed; finding it is up to whoever compiles the list.
 */
#include "core/storage/sql/statements/stmt_aux_catalogue.hpp"

#include <array>

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/fragments/archived_jobs.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/fragments/logs_metrics_replays.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/statements/step_selects.hpp"

namespace kestro::sql {

namespace {

// A fragment that only composed statements use, compiled inside SELECT 1 FROM table WHERE ... ORDER BY ....
Statement probe(Dialect d, std::string_view table, Expr where, std::vector<Order> order = {}) {
    // The select list is the constant 1, so the column names in the text come from the condition
    // and the ordering alone. Leaving out order gives an empty vector and a probe without an
    // ordering, as for dead_letter_ttl_deadline. table is a view, which holds because the callers
    // pass string literals.
    return render(d, Select{.table = table, .items = {raw("1")}, .where = std::move(where), .order_by = std::move(order)});
}

}  // namespace

// The list is kept by hand: nothing here enumerates the builders, so a new builder, or a new
// branch inside one, is covered only once an entry calls it with inputs that reach that branch.
// Names are not checked for duplicates either, so a copied entry needs a name of its own to be
// told apart from the first.
Catalogue stmt_aux_catalogue(Dialect d) {
    // Postgres rejects IN () as a syntax error, which makes the empty list the input where a
    // builder that takes ids most easily goes wrong. The entries ending in /empty pass it, for
    // example job_errors_delete_by_ids/empty.
    const IdList none;
    const IdList one = {"a"};
    // Where a builder writes one parameter marker per id, two ids are the smallest input that
    // shows the separator and, in Postgres, the numbering going on from one marker to the next, as
    // in $1, $2.
    const IdList two = {"a", "b"};
    // Passed where the name of a complete statement ends in /namespace, so that the builder sees
    // an optional holding a value. The matching /no_namespace entries mostly leave the argument
    // out and so render what a caller gets by the builder's default.
    const std::optional<std::string> ns = "ns";
    // dead_letter_delete_filtered is given its absent namespace explicitly, unlike the other
    // /no_namespace entries. The type is the same as that of ns, so the two entries of that
    // builder differ in the value alone.
    const std::optional<std::string> no_ns;
    // The size and element type are deduced, so adding a status needs no other change here. The
    // insert and the delete of the archive sweep get the same set, and the delete is rendered once
    // more with {} to give its text for no status at all.
    constexpr std::array kFinished = {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};

    // Names repeat the builder's name without its _sql ending, and a suffix after the slash tells
    // the shapes of one builder apart. job_errors_delete_by_ids/two, for instance, is
    // job_errors_delete_by_ids_sql called with the ids a and b. The values need not match any
    // stored row.
    Catalogue c = {
        // Archive.
        {"archived_jobs_by_id_select", archived_jobs_by_id_select_sql(d, "j")},
        {"archived_jobs_expired_ids_by_status_select/no_namespace", archived_jobs_expired_ids_by_status_select_sql(d, 1)},
        {"archived_jobs_expired_ids_by_status_select/namespace", archived_jobs_expired_ids_by_status_select_sql(d, 1, ns)},
        {"archived_jobs_expired_ids_no_ttl_select", archived_jobs_expired_ids_no_ttl_select_sql(d, 1)},
        {"archived_jobs_expired_ids_own_ttl_select", archived_jobs_expired_ids_own_ttl_select_sql(d, 1)},
        {"archived_jobs_expired_count_no_ttl", archived_jobs_expired_count_no_ttl_sql(d, 1)},
        {"archived_jobs_expired_count_own_ttl", archived_jobs_expired_count_own_ttl_sql(d, 1)},
        {"archived_jobs_count_ids_not_status/empty", archived_jobs_count_ids_not_status_sql(d, none)},
        {"archived_jobs_count_ids_not_status/two", archived_jobs_count_ids_not_status_sql(d, two)},
        {"archived_jobs_not_complete_among_select", archived_jobs_not_complete_among_select_sql(d, two)},
        {"archived_jobs_status_counts", archived_jobs_status_counts_sql(d)},
        {"archived_jobs_status_counts_by_namespace", archived_jobs_status_counts_by_namespace_sql(d, "ns")},
        {"archived_jobs_status_counts_by_queue", archived_jobs_status_counts_by_queue_sql(d, "q")},
        {"archived_jobs_status_counts_by_queue_namespace", archived_jobs_status_counts_by_queue_namespace_sql(d, "q", "ns")},
        {"archived_jobs_queue_status_counts", archived_jobs_queue_status_counts_sql(d)},
        {"archived_jobs_queue_status_counts_by_namespace", archived_jobs_queue_status_counts_by_namespace_sql(d, "ns")},
        // Dead letters.
        {"dead_letter_by_id_select/no_namespace", dead_letter_by_id_select_sql(d, "x")},
        {"dead_letter_by_id_select/namespace", dead_letter_by_id_select_sql(d, "x", ns)},
        {"dead_letter_expired_ids_select/no_namespace", dead_letter_expired_ids_select_sql(d, 1)},
        {"dead_letter_expired_ids_select/namespace", dead_letter_expired_ids_select_sql(d, 1, ns)},
        {"dead_letter_expired_ids_no_ttl_select", dead_letter_expired_ids_no_ttl_select_sql(d, 1)},
        {"dead_letter_expired_ids_own_ttl_select", dead_letter_expired_ids_own_ttl_select_sql(d, 1)},
        {"dead_letter_expired_count_no_ttl", dead_letter_expired_count_no_ttl_sql(d, 1)},
        {"dead_letter_expired_count_own_ttl", dead_letter_expired_count_own_ttl_sql(d, 1)},
        {"dead_letter_subscription_counts_select", dead_letter_subscription_counts_select_sql(d)},
        // Dependencies and claims.
        {"job_dependencies_prerequisites_select", job_dependencies_prerequisites_select_sql(d, "j")},
        {"job_dependencies_dependents_select", job_dependencies_dependents_select_sql(d, "j")},
        {"job_dependencies_dependent_ids_select", job_dependencies_dependent_ids_select_sql(d, "j")},
        {"execution_claims_claimed_ids_select/empty", execution_claims_claimed_ids_select_sql(d, none)},
        {"execution_claims_claimed_ids_select/one", execution_claims_claimed_ids_select_sql(d, one)},
        {"execution_claims_orphaned_select/empty", execution_claims_orphaned_select_sql(d, none)},
        {"execution_claims_orphaned_select/two", execution_claims_orphaned_select_sql(d, two)},
        {"execution_claims_fence_select", execution_claims_fence_select_sql(d, "j")},
        // Steps.
        {"job_steps_result_bytes_select", job_steps_result_bytes_select_sql(d, "j")},
        {"job_steps_seq_by_key_select", job_steps_seq_by_key_select_sql(d, "j", "k")},
        {"job_steps_count", job_steps_count_sql(d, "j")},
        {"job_steps_result_at_seq_select", job_steps_result_at_seq_select_sql(d, "j", 0)},
        {"job_steps_wake_at_seq_select", job_steps_wake_at_seq_select_sql(d, "j", 0)},
        // History.
        {"job_errors_by_job_select", job_errors_by_job_select_sql(d, "j")},
        {"replay_history_by_original_select", replay_history_by_original_select_sql(d, "j")},
        {"job_errors_expired_ids_select", job_errors_expired_ids_select_sql(d, 1)},
        {"task_metrics_expired_ids_select", task_metrics_expired_ids_select_sql(d, 1)},
        {"task_logs_expired_ids_select", task_logs_expired_ids_select_sql(d, 1)},
        {"job_errors_expired_count", job_errors_expired_count_sql(d, 1)},
        {"task_metrics_expired_count", task_metrics_expired_count_sql(d, 1)},
        {"task_logs_expired_count", task_logs_expired_count_sql(d, 1)},
        // Deletes.
        {"job_errors_delete_by_ids/empty", job_errors_delete_by_ids_sql(d, none)},
        {"job_errors_delete_by_ids/two", job_errors_delete_by_ids_sql(d, two)},
        {"job_errors_delete_by_job_ids", job_errors_delete_by_job_ids_sql(d, two)},
        {"dead_letter_delete_by_ids", dead_letter_delete_by_ids_sql(d, two)},
        {"dead_letter_delete_by_id", dead_letter_delete_by_id_sql(d, "x")},
        {"dead_letter_delete_by_task/no_namespace", dead_letter_delete_by_task_sql(d, "t")},
        {"dead_letter_delete_by_task/namespace", dead_letter_delete_by_task_sql(d, "t", ns)},
        {"dead_letter_delete_filtered/no_namespace", dead_letter_delete_filtered_sql(d, "x", no_ns)},
        {"dead_letter_delete_filtered/namespace", dead_letter_delete_filtered_sql(d, "x", ns)},
        {"queue_state_delete", queue_state_delete_sql(d, "q")},
        {"task_metrics_delete_by_ids", task_metrics_delete_by_ids_sql(d, two)},
        {"task_metrics_delete_by_job_ids", task_metrics_delete_by_job_ids_sql(d, one)},
        {"archived_jobs_delete_by_ids", archived_jobs_delete_by_ids_sql(d, two)},
        {"periodic_tasks_delete", periodic_tasks_delete_sql(d, "p")},
        {"replay_history_delete_by_original_ids", replay_history_delete_by_original_ids_sql(d, two)},
        {"topic_messages_delete_by_ids", topic_messages_delete_by_ids_sql(d, two)},
        {"execution_claims_delete_by_job", execution_claims_delete_by_job_sql(d, "j")},
        {"execution_claims_clear", execution_claims_clear_sql(d, "j")},
        {"execution_claims_delete_stale", execution_claims_delete_stale_sql(d, 1)},
        {"job_dependencies_delete_by_jobs/empty", job_dependencies_delete_by_jobs_sql(d, none)},
        {"job_dependencies_delete_by_jobs/two", job_dependencies_delete_by_jobs_sql(d, two)},
        {"topic_deliveries_delete_by_messages", topic_deliveries_delete_by_messages_sql(d, two)},
        {"distributed_locks_release", distributed_locks_release_sql(d, "l", "o")},
        {"distributed_locks_delete_expired", distributed_locks_delete_expired_sql(d, 1)},
        {"dashboard_settings_delete", dashboard_settings_delete_sql(d, "k")},
        {"topic_subscriptions_delete_orphaned/empty", topic_subscriptions_delete_orphaned_sql(d, none, 1)},
        {"topic_subscriptions_delete_orphaned/two", topic_subscriptions_delete_orphaned_sql(d, two, 1)},
        {"topic_subscriptions_delete", topic_subscriptions_delete_sql(d, "t", "s")},
        {"jobs_delete_by_id", jobs_delete_by_id_sql(d, "j")},
        {"workers_delete", workers_delete_sql(d, "w")},
        {"workers_delete_registration", workers_delete_registration_sql(d, "w", "h", 7, 1)},
        {"workers_delete_stale/empty", workers_delete_stale_sql(d, none, 1)},
        {"workers_delete_stale/two", workers_delete_stale_sql(d, two, 1)},
        {"job_steps_delete_by_job", job_steps_delete_by_job_sql(d, "j")},
        {"task_logs_delete_by_ids", task_logs_delete_by_ids_sql(d, two)},
        {"task_logs_delete_by_job_ids", task_logs_delete_by_job_ids_sql(d, one)},
        // Raw texts.
        {"archive_sweep_insert_raw", archive_sweep_insert_raw_sql(d, kFinished, 1)},
        {"archive_sweep_delete_raw", archive_sweep_delete_raw_sql(d, kFinished, 1)},
        {"archive_sweep_delete_raw/no_status", archive_sweep_delete_raw_sql(d, {}, 1)},
    };
    // Fragments of the composed listings.
    const std::vector<std::pair<std::string, Statement>> probes = {
        {"dead_letter_auto_retry_filter/namespace",
         probe(d, "dead_letter", and_(dead_letter_auto_retry_filter(1, 3, two, false), dead_letter_in_namespace("ns")),
               {dead_letter_auto_retry_order()})},
        {"dead_letter_auto_retry_filter/no_queues",
         probe(d, "dead_letter", and_(dead_letter_auto_retry_filter(1, 3, none, false), dead_letter_without_namespace()))},
        {"dead_letter_keyset_after", probe(d, "dead_letter", and_(dead_letter_keyset_after(1, "x"), dead_letter_by_task("t")),
                                           dead_letter_keyset_order())},
        {"dead_letter_ttl_deadline", probe(d, "dead_letter", cmp(dead_letter_ttl_deadline(), Op::Gt, param(int8(0))))},
        {"archived_jobs_listing_filters",
         probe(d, "archived_jobs",
               *all_of({archived_jobs_by_status(2), archived_jobs_by_queue("q"), archived_jobs_by_task("t"),
                        archived_jobs_metadata_like("%m%"), archived_jobs_error_like("%e%"), archived_jobs_created_from(1),
                        archived_jobs_created_until(2), archived_jobs_in_namespace("ns"),
                        archived_jobs_created_keyset_after(1, "x")}),
               archived_jobs_created_keyset_order())},
        {"archived_jobs_completed_keyset_after",
         probe(d, "archived_jobs", archived_jobs_completed_keyset_after(1, "x"), archived_jobs_completed_keyset_order())},
        {"task_logs_filters", probe(d, "task_logs",
                                    *all_of({task_logs_logged_since(1), task_logs_by_task("t"), task_logs_by_level("info"),
                                             task_logs_in_namespace("ns"), task_logs_by_job("j")}),
                                    {task_logs_newest_first()})},
        {"task_metrics_filters",
         probe(d, "task_metrics",
               *all_of({task_metrics_recorded_since(1), task_metrics_by_task("t"), task_metrics_in_namespace("ns")}),
               {task_metrics_listing_order()})},
        {"job_steps_load_filter", probe(d, "job_steps", and_(job_steps_job_id_eq("j"), job_steps_namespace_eq("ns")),
                                        {job_steps_seq_asc()})},
        {"execution_claims_job_worker_eq", probe(d, "execution_claims", execution_claims_job_worker_eq("j", "w"))},
    };
    // The prefix keeps a fragment apart from a complete statement, so dead_letter_ttl_deadline
    // ends up as fragment/dead_letter_ttl_deadline. One probe may join several conditions:
    // archived_jobs_listing_filters carries nine plus its ordering, so a failure there still has
    // to be traced to one of them. The deadline fragment is a value and not a condition, which is
    // why its probe compares it with 0 to get something a WHERE can hold. probes is const, so the
    // statements are copied.
    for (const auto& [name, statement] : probes) c.push_back({"fragment/" + name, statement});
    // SQLite has no SELECT ... FOR UPDATE and no advisory locks, so locking texts of this kind
    // cannot compile there. The builders end in _pg and take no dialect, which means that this
    // test alone keeps them out of the SQLite list.
    if (d == Dialect::Postgres) {
        // For SQLite the rate limit row is read by rate_limits_by_key_select instead, which
        // stmt_coord_catalogue adds for that dialect alone.
        c.push_back({"rate_limits_for_update_raw", rate_limits_for_update_raw_sql_pg("k")});
        c.push_back({"distributed_locks_for_update_raw", distributed_locks_for_update_raw_sql_pg("l")});
        // The key is a number and names no row: Postgres advisory locks guard whatever the callers
        // agree that number means, and a transaction-level one is released at commit or rollback
        // without an unlock statement.
        c.push_back({"advisory_xact_lock_raw", advisory_xact_lock_raw_sql_pg(7)});
        c.push_back({"rate_limits_create_raw", rate_limits_create_raw_sql_pg("k", 10, 1.5, 1)});
    }
    return c;
}

}  // namespace kestro::sql
