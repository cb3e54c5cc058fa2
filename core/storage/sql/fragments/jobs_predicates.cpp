/*
 * Builds the row conditions of `jobs` in layers: one-column comparisons first, then conjunctions
 * that combine them through and_. Values travel as binds inside the expressions and reach the
 * statement in the order the terms are written, so swapping two terms changes both the SQL text
 * and the bind order. Status values are turned into their integer codes here, and list tests are
 * handed to the column_in family. Where the two databases need different SQL, the choice waits
 * until a Writer with a known dialect runs the expression.
 */
#include "core/storage/sql/fragments/jobs_predicates.hpp"

#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"

namespace kestro::sql {

namespace {
// Single tests and status_codes both take the number from job_status_code, so they agree on what
// the column stores.
Bind code(JobStatus s) { return int4(job_status_code(s)); }
}  // namespace

using namespace jobs_col;

Expr jobs_id_eq(std::string v) { return eq(id, text(std::move(v))); }
Expr jobs_queue_eq(std::string v) { return eq(queue, text(std::move(v))); }
Expr jobs_status_eq(JobStatus s) { return eq(status, code(s)); }
Expr jobs_status_ne(JobStatus s) { return ne(status, code(s)); }
Expr jobs_task_name_eq(std::string v) { return eq(task_name, text(std::move(v))); }
Expr jobs_namespace_eq(std::string v) { return eq(namespace_, text(std::move(v))); }
Expr jobs_namespace_is_null() { return is_null(namespace_); }
Expr jobs_unique_key_eq(std::string v) { return eq(unique_key, text(std::move(v))); }
Expr jobs_debounce_key_eq(std::string v) { return eq(debounce_key, text(std::move(v))); }
Expr jobs_scheduled_at_due(std::int64_t now) { return cmp(scheduled_at, Op::Le, int8(now)); }
// Strict, unlike the due test above: with now = 500 a job scheduled at 500 is due, but one that
// expires at 500 has not expired yet. A NULL expires_at does not match.
Expr jobs_expires_at_passed(std::int64_t now) { return cmp(expires_at, Op::Lt, int8(now)); }
Expr jobs_expires_at_set() { return is_not_null(expires_at); }
Expr jobs_started_at_set() { return is_not_null(started_at); }
Expr jobs_subscription_name_set() { return is_not_null(subscription_name); }

Expr jobs_namespace_pair(const std::optional<std::string>& ns) { return eq_or_null(namespace_, ns); }

// An empty result means no term at all, so the caller has to leave the condition out instead of
// writing an always-true one.
std::optional<Expr> jobs_namespace_scope(const std::optional<std::string>& ns) {
    if (!ns) return std::nullopt;
    return jobs_namespace_eq(*ns);
}

Expr jobs_and_namespace(Expr filter, const std::optional<std::string>& ns) {
    if (!ns) return filter;
    // The namespace bind follows whatever binds the filter already carries.
    return and_(std::move(filter), jobs_namespace_eq(*ns));
}

Expr jobs_timeout_deadline() {
    return Expr{[](Writer& w) {
        if (w.dialect() == Dialect::Postgres) {
            // Casting one operand is enough: PostgreSQL widens the other and adds in numeric.
            w.raw("(CAST(").column(started_at).raw(" AS numeric) + ").column(timeout_ms).raw(")");
        } else {
            w.raw("(").column(started_at).raw(" + ").column(timeout_ms).raw(")");
        }
    }};
}

// A job started at 1000 with a limit of 500 has the deadline 1500, so it passes this test from now
// = 1501 on. If either column is NULL the sum is NULL and the row is not matched.
Expr jobs_timeout_passed(std::int64_t now) { return cmp(jobs_timeout_deadline(), Op::Lt, param(int8(now))); }

Expr jobs_retry_count_increment(std::int32_t by) {
    // The database adds to the value in the row, so the caller need not read the count first.
    return Expr{[by](Writer& w) { w.raw("(").column(retry_count).raw(" + ").param(int4(by)).raw(")"); }};
}

Expr jobs_oldest_created_at() { return min_of(created_at); }

// Binds queue, status, now. The namespace variants below append their term, so these three keep
// their positions.
Expr jobs_due_in_queue(std::string q, JobStatus s, std::int64_t now) {
    return and_(and_(jobs_queue_eq(std::move(q)), jobs_status_eq(s)), jobs_scheduled_at_due(now));
}
Expr jobs_due_in_queue_in_namespace(std::string q, JobStatus s, std::int64_t now, std::string ns) {
    return and_(jobs_due_in_queue(std::move(q), s, now), jobs_namespace_eq(std::move(ns)));
}
Expr jobs_due_in_queue_without_namespace(std::string q, JobStatus s, std::int64_t now) {
    return and_(jobs_due_in_queue(std::move(q), s, now), jobs_namespace_is_null());
}

Expr jobs_status_with_expiry(JobStatus s) { return and_(jobs_status_eq(s), jobs_expires_at_set()); }
Expr jobs_expired(JobStatus s, std::int64_t now) {
    return and_(jobs_status_with_expiry(s), jobs_expires_at_passed(now));
}
Expr jobs_status_with_start(JobStatus s) { return and_(jobs_status_eq(s), jobs_started_at_set()); }
Expr jobs_timed_out(JobStatus s, std::int64_t now) { return and_(jobs_status_with_start(s), jobs_timeout_passed(now)); }

Expr jobs_live_unique_key(std::string key) {
    // Binds the key first and then the codes of Pending and Running, as one array on PostgreSQL
    // and as two placeholders on SQLite.
    return and_(jobs_unique_key_eq(std::move(key)),
                jobs_status_in_sql(status_codes({JobStatus::Pending, JobStatus::Running})));
}

Expr jobs_debounce_pending(std::string key, JobStatus s) { return and_(jobs_debounce_key_eq(std::move(key)), jobs_status_eq(s)); }
Expr jobs_debounce_pending_in_namespace(std::string key, JobStatus s, std::string ns) {
    return and_(jobs_debounce_pending(std::move(key), s), jobs_namespace_eq(std::move(ns)));
}
Expr jobs_debounce_pending_without_namespace(std::string key, JobStatus s) {
    return and_(jobs_debounce_pending(std::move(key), s), jobs_namespace_is_null());
}

Expr jobs_id_status_eq(std::string i, JobStatus s) { return and_(jobs_id_eq(std::move(i)), jobs_status_eq(s)); }
Expr jobs_queue_status_eq(std::string q, JobStatus s) { return and_(jobs_queue_eq(std::move(q)), jobs_status_eq(s)); }
// Selects the same rows as jobs_queue_status_eq, but with the terms and therefore the binds in the
// opposite order. The task name pair below differs in the same way.
Expr jobs_status_queue_eq(JobStatus s, std::string q) { return and_(jobs_status_eq(s), jobs_queue_eq(std::move(q))); }
Expr jobs_queue_namespace_eq(std::string q, std::string ns) {
    return and_(jobs_queue_eq(std::move(q)), jobs_namespace_eq(std::move(ns)));
}
Expr jobs_status_task_name_eq(JobStatus s, std::string t) { return and_(jobs_status_eq(s), jobs_task_name_eq(std::move(t))); }
Expr jobs_task_name_status_eq(std::string t, JobStatus s) { return and_(jobs_task_name_eq(std::move(t)), jobs_status_eq(s)); }

Expr jobs_subscription_backlog_status_eq(JobStatus s) { return and_(jobs_subscription_name_set(), jobs_status_eq(s)); }
Expr jobs_subscription_backlog_status_in(std::vector<JobStatus> statuses) {
    // An empty status list matches no job, whatever its subscription.
    return and_(jobs_subscription_name_set(), jobs_status_in_sql(status_codes(statuses)));
}

// The status test is written on +status, an expression no index covers: these rows are reached by
// their keys. A plan through a status index reads every job in that status (the whole backlog, for a
// handful of ids), and a generic plan made from the statistics of a small table picks exactly that.
Expr jobs_ids_with_status(std::vector<std::string> ids, JobStatus s) {
    // Unary plus leaves the integer code as it is, so the rows are those that jobs_status_eq would
    // accept among the ids. The status bind comes after the id binds.
    return and_(jobs_id_in_sql(std::move(ids)), cmp(seq({raw("+"), col(status)}), Op::Eq, param(code(s))));
}
Expr jobs_ids_without_status(std::vector<std::string> ids, JobStatus s) {
    return and_(jobs_id_in_sql(std::move(ids)), jobs_status_ne(s));
}

// Keeps the caller's order and any duplicates, so the codes are bound just as the statuses were
// listed.
std::vector<std::int32_t> status_codes(const std::vector<JobStatus>& statuses) {
    std::vector<std::int32_t> out;
    out.reserve(statuses.size());
    for (auto s : statuses) out.push_back(job_status_code(s));
    return out;
}

}  // namespace kestro::sql
