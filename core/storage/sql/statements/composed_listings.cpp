/*
 * Assembles the filtered, ordered and paged listings of the archive, dead letters, job steps, task
 * logs, task metrics and topic messages. Each listing takes its table's form, sets the select list
 * its reader expects, adds conditions, then order and limit, and renders last. An optional filter
 * that is absent adds no condition, with one exception: the automatic retry listing treats a
 * missing namespace as a condition of its own. Paging works either by offset or by keyset, where
 * the caller passes the position of the last row it has seen.
 */
#include "core/storage/sql/statements/composed_listings.hpp"

#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/columns/job_steps.hpp"
#include "core/storage/sql/columns/task_logs.hpp"
#include "core/storage/sql/columns/task_metrics.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/fragments/archived_jobs.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/fragments/job_companions.hpp"
#include "core/storage/sql/fragments/jobs_orderings.hpp"
#include "core/storage/sql/fragments/logs_metrics_replays.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"

namespace kestro::sql {

namespace {

// Turns an optional filter into an optional condition, calling term only when there is a value. T
// is deduced from both arguments and must agree, so term has to be a plain, non-overloaded
// function taking its parameter by value: an optional<std::string> needs an Expr(std::string).
template <class T>
std::optional<Expr> given(const std::optional<T>& v, Expr (*term)(T)) {
    if (!v) return std::nullopt;
    return term(*v);
}

// No namespace means no restriction here, so rows of all namespaces are listed.
std::optional<Expr> archived_in_namespace(const std::optional<std::string>& ns) {
    return given(ns, archived_jobs_in_namespace);
}

// Shared by the offset and the keyset listing, so both filter alike and a new filter is added
// once, here. The order of the calls fixes the order of the conditions and should stay put.
void add_archived_list_terms(ComposedSelect& s, const JobListFilter& f) {
    // Status and the two LIKE filters cannot go through given(), since their values must first be
    // converted to a status code or a pattern.
    if (f.status) s.where(archived_jobs_by_status(job_status_code(*f.status)));
    s.where(given(f.queue, archived_jobs_by_queue));
    s.where(given(f.task_name, archived_jobs_by_task));
    if (f.metadata_like) s.where(archived_jobs_metadata_like(like_pattern(*f.metadata_like)));
    if (f.error_like) s.where(archived_jobs_error_like(like_pattern(*f.error_like)));
    s.where(given(f.created_after, archived_jobs_created_from));
    s.where(given(f.created_before, archived_jobs_created_until));
    s.where(archived_in_namespace(f.namespace_));
}

}  // namespace

// The full row is only the starting select list; the archive listings below replace it with the
// columns without payload, which their reader expects.
ComposedSelect archived_jobs_composed_select() {
    return ComposedSelect(archived_jobs::kTable, columns(archived_jobs_full_row_columns_sql()));
}
ComposedSelect dead_letter_composed_select() {
    return ComposedSelect(dead_letter::kTable, columns(dead_letter_full_row_columns_sql()));
}
ComposedSelect job_steps_composed_select() { return ComposedSelect(job_steps::kTable, columns(job_steps_row_columns_sql)); }
ComposedSelect task_logs_composed_select() {
    return ComposedSelect(task_logs::kTable, columns(task_logs_row_columns_sql()));
}
ComposedSelect task_metrics_composed_select() {
    return ComposedSelect(task_metrics::kTable, columns(task_metrics_row_columns_sql()));
}
ComposedSelect topic_messages_composed_select() {
    return ComposedSelect(topic_messages::kTable, columns(topic_messages_row_columns_sql));
}

Statement archived_list_filtered_select_sql(Dialect d, const JobListFilter& f, std::int64_t limit, std::int64_t offset) {
    auto s = archived_jobs_composed_select();
    s.select(archived_jobs_no_payload_columns_sql());
    add_archived_list_terms(s, f);
    // Offset paging counts rows from the start on each call, so rows archived between two calls
    // can shift a page and make a row repeat or go missing. The keyset variant below avoids that
    // by continuing from a known row.
    return s.order_by({archived_jobs_created_order()}).limit(limit).offset(offset).render(d);
}

Statement archived_list_filtered_after_select_sql(Dialect d, const JobListFilter& f,
                                                  const std::optional<KeysetPosition>& after, std::int64_t limit) {
    auto s = archived_jobs_composed_select();
    s.select(archived_jobs_no_payload_columns_sql());
    add_archived_list_terms(s, f);
    // The position is that of the last row of the previous page; none means the first page. Here
    // its key is the creation time, and the condition must stay in step with the keyset order
    // below. It needs two values, hence the plain if instead of given().
    if (after) s.where(archived_jobs_created_keyset_after(after->key, after->id));
    return s.order_by(archived_jobs_created_keyset_order()).limit(limit).render(d);
}

Statement archived_list_select_sql(Dialect d, const std::optional<std::string>& ns, std::int64_t limit,
                                   std::int64_t offset) {
    return archived_jobs_composed_select()
        .select(archived_jobs_no_payload_columns_sql())
        .where(archived_in_namespace(ns))
        .order_by({archived_jobs_completed_order()})
        .limit(limit)
        .offset(offset)
        .render(d);
}

Statement archived_list_after_select_sql(Dialect d, const std::optional<std::string>& ns,
                                         const std::optional<KeysetPosition>& after, std::int64_t limit) {
    auto s = archived_jobs_composed_select();
    s.select(archived_jobs_no_payload_columns_sql()).where(archived_in_namespace(ns));
    // The key is the completion time here, so a position taken from the filtered listing, which
    // pages by creation time, must not be passed in. If a page ends at key 1000 and id b, the id
    // separates b from other rows that also have key 1000.
    if (after) s.where(archived_jobs_completed_keyset_after(after->key, after->id));
    return s.order_by(archived_jobs_completed_keyset_order()).limit(limit).render(d);
}

Statement dead_letters_select_sql(Dialect d, const std::optional<std::string>& ns, std::int64_t limit,
                                  std::int64_t offset) {
    return dead_letter_composed_select()
        .select(dead_letter_no_payload_columns_sql())
        .where(given(ns, dead_letter_in_namespace))
        .order_by({dead_letter_listing_order()})
        .limit(limit)
        .offset(offset)
        .render(d);
}

// The position comes before the namespace in the parameters, the reverse of
// archived_list_after_select_sql, and its condition is likewise added first.
Statement dead_letters_after_select_sql(Dialect d, const std::optional<KeysetPosition>& after,
                                        const std::optional<std::string>& ns, std::int64_t limit) {
    auto s = dead_letter_composed_select();
    s.select(dead_letter_no_payload_columns_sql());
    if (after) s.where(dead_letter_keyset_after(after->key, after->id));
    return s.where(given(ns, dead_letter_in_namespace)).order_by(dead_letter_keyset_order()).limit(limit).render(d);
}

Statement dead_letters_by_task_select_sql(Dialect d, std::string task_name, const std::optional<std::string>& ns,
                                          std::int64_t limit, std::int64_t offset) {
    return dead_letter_composed_select()
        .select(dead_letter_no_payload_columns_sql())
        .where(dead_letter_by_task(std::move(task_name)))
        .where(given(ns, dead_letter_in_namespace))
        .order_by({dead_letter_listing_order()})
        .limit(limit)
        .offset(offset)
        .render(d);
}

Statement dlq_auto_retry_candidates_select_sql(Dialect d, const AutoRetryCandidates& c) {
    return dead_letter_composed_select()
        .select(dead_letter_no_payload_columns_sql())
        .where(dead_letter_auto_retry_filter(c.cutoff, c.ceiling, c.queues, c.shed))
        .where(c.namespace_ ? dead_letter_in_namespace(*c.namespace_) : dead_letter_without_namespace())
        .order_by({dead_letter_auto_retry_order()})
        .limit(c.limit)
        .render(d);
}

// There is no limit: every recorded step of the job comes back, in the order of seq.
Statement job_steps_load_select_sql(Dialect d, std::string job_id, const std::optional<std::string>& ns) {
    return job_steps_composed_select()
        .select(job_steps_row_columns_sql)
        .where(job_steps_job_id_eq(std::move(job_id)))
        .where(given(ns, job_steps_namespace_eq))
        .order_by({Order{job_steps::seq, false}})
        .render(d);
}

// Returns all log lines of the job without a limit, so the size of the result depends on how much
// the job logged.
Statement task_logs_for_job_select_sql(Dialect d, std::string job_id, const std::optional<std::string>& ns) {
    return task_logs_composed_select()
        .select(task_logs_row_columns_sql())
        .where(task_logs_by_job(std::move(job_id)))
        .where(given(ns, task_logs_in_namespace))
        .order_by({task_logs_oldest_first()})
        .render(d);
}

Statement task_logs_query_select_sql(Dialect d, const TaskLogQuery& q) {
    return task_logs_composed_select()
        .select(task_logs_row_columns_sql())
        .where(task_logs_logged_since(q.since))
        .where(given(q.task_name, task_logs_by_task))
        .where(given(q.level, task_logs_by_level))
        .where(given(q.namespace_, task_logs_in_namespace))
        .order_by({task_logs_newest_first()})
        .limit(q.limit)
        .render(d);
}

// No limit applies, so since is what bounds the size of the result.
Statement task_metrics_select_sql(Dialect d, std::int64_t since, const std::optional<std::string>& task_name,
                                  const std::optional<std::string>& ns) {
    return task_metrics_composed_select()
        .select(task_metrics_row_columns_sql())
        .where(task_metrics_recorded_since(since))
        .where(given(task_name, task_metrics_by_task))
        .where(given(ns, task_metrics_in_namespace))
        .order_by({task_metrics_listing_order()})
        .render(d);
}

Statement topic_messages_read_select_sql(Dialect d, std::string topic, const std::optional<std::string>& after,
                                         std::int64_t limit) {
    return topic_messages_composed_select()
        .select(topic_messages_row_columns_sql)
        .where(topic_messages_topic_eq(std::move(topic)))
        .where(given(after, topic_messages_id_after))
        .order_by(topic_messages_id_order())
        .limit(limit)
        .render(d);
}

// Uses the same topic and cursor conditions as the read above, so the count is the number of
// messages still to be read from that cursor.
Statement topic_log_stats_select_sql(Dialect d, std::string topic, const std::optional<std::string>& cursor) {
    return topic_messages_composed_select()
        .select(topic_messages_count_min_created_columns())
        .where(topic_messages_topic_eq(std::move(topic)))
        .where(given(cursor, topic_messages_id_after))
        .limit(1)
        .render(d);
}

}  // namespace kestro::sql
