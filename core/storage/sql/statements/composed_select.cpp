/*
 * Builds the SELECT statements over `jobs` from parts gathered at run time. The builder keeps the
 * select list, filter terms, ordering, paging and lock mode in its own members, and each setter
 * returns the builder so that calls chain; nothing becomes SQL until render hands the parts to the
 * shared renderer. A second select or order_by replaces the first, while where accumulates. The
 * statement functions start from the full-row form, put their own list in its place, add their
 * terms and render for the dialect they are given.
 */
#include "core/storage/sql/statements/composed_select.hpp"

#include <algorithm>

#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/jobs_orderings.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"

namespace kestro::sql {

ComposedSelect& ComposedSelect::select(std::vector<Expr> items) {
    items_ = std::move(items);
    return *this;
}
ComposedSelect& ComposedSelect::select(std::span<const Column> list) { return select(columns(list)); }

ComposedSelect& ComposedSelect::where(Expr term) {
    terms_.push_back(std::move(term));
    return *this;
}
// An empty optional leaves the filter as it was, so a caller can pass an optional scope straight
// into a chain without testing it first.
ComposedSelect& ComposedSelect::where(std::optional<Expr> term) {
    if (term) terms_.push_back(std::move(*term));
    return *this;
}
ComposedSelect& ComposedSelect::order_by(std::vector<Order> order) {
    order_ = std::move(order);
    return *this;
}
ComposedSelect& ComposedSelect::limit(std::int64_t n) {
    // limit(-5) stores 0, which asks for no rows. That differs from never calling limit, where
    // limit_ stays empty and sets no bound.
    limit_ = std::max<std::int64_t>(n, 0);
    return *this;
}
ComposedSelect& ComposedSelect::offset(std::int64_t n) {
    // offset(-5) stores 0, so the page starts at the first row.
    offset_ = std::max<std::int64_t>(n, 0);
    return *this;
}

ComposedSelect& ComposedSelect::lock(RowLock lock) {
    lock_ = lock;
    return *this;
}

// The members are copied into the Select, not moved, so the same builder can be extended and
// rendered again, or rendered for another dialect.
Statement ComposedSelect::render(Dialect d) const {
    return sql::render(d, Select{.table = table_,
                                 .items = items_,
                                 .where = all_of(terms_),
                                 .order_by = order_,
                                 .limit = limit_,
                                 .offset = offset_,
                                 .lock = lock_});
}

ComposedSelect jobs_composed_select() { return ComposedSelect(jobs_col::kTable, columns(jobs_row_columns())); }

// The guards test whether a filter is present, not its value: a queue given as an empty string
// still adds its term. With queue and created_after given, the filter is the queue term AND the
// created-after term, then whatever the namespace scope adds. The terms go to the caller's
// builder, so any it already holds stay in force.
void add_job_list_terms(ComposedSelect& s, const JobListFilter& f) {
    if (f.status) s.where(jobs_status_eq(*f.status));
    if (f.queue) s.where(jobs_queue_eq(*f.queue));
    if (f.task_name) s.where(jobs_task_name_eq(*f.task_name));
    if (f.metadata_like) s.where(jobs_metadata_like(*f.metadata_like));
    if (f.error_like) s.where(jobs_error_like(*f.error_like));
    if (f.created_after) s.where(jobs_created_at_since(*f.created_after));
    if (f.created_before) s.where(jobs_created_at_until(*f.created_before));
    s.where(jobs_namespace_scope(f.namespace_));
}

// Pages by position: with a limit of 20, the third page has an offset of 40.
Statement jobs_list_filtered_select_sql(Dialect d, const JobListFilter& f, std::int64_t limit, std::int64_t offset) {
    auto s = jobs_composed_select();
    s.select(jobs_no_payload_columns());
    add_job_list_terms(s, f);
    return s.order_by(jobs_created_at_desc()).limit(limit).offset(offset).render(d);
}

Statement jobs_list_filtered_after_select_sql(Dialect d, const JobListFilter& f,
                                              const std::optional<KeysetPosition>& after, std::int64_t limit) {
    auto s = jobs_composed_select();
    s.select(jobs_no_payload_columns());
    add_job_list_terms(s, f);
    // The first page has no position and so no keyset term. The term must agree with the ordering
    // below, created_at and then id, both descending: the id decides between jobs created at the
    // same time, so a page that ends among them neither repeats nor skips one.
    if (after) s.where(jobs_keyset_after(after->key, after->id));
    return s.order_by(jobs_order_created_at_id_desc()).limit(limit).render(d);
}

Statement jobs_timed_out_select_sql(Dialect d, std::int64_t now, const std::optional<std::string>& ns) {
    return jobs_composed_select()
        .select(jobs_no_payload_columns())
        .where(jobs_timed_out(JobStatus::Running, now))
        .where(jobs_namespace_scope(ns))
        .render(d);
}

Statement jobs_orphaned_select_sql(Dialect d, std::vector<std::string> ids, const std::optional<std::string>& ns) {
    // The status is tested together with the ids, so a job that has left Running since the ids
    // were collected is not returned.
    return jobs_composed_select()
        .select(jobs_no_payload_columns())
        .where(jobs_ids_with_status(std::move(ids), JobStatus::Running))
        .where(jobs_namespace_scope(ns))
        .render(d);
}

namespace {
// The execution claim of the outer statement's job, narrowed by `term` when given.
Select claim_of_job(std::optional<Expr> term) {
    // Compares column with column, not with a bound value: jobs_col::id belongs to the enclosing
    // statement's row. The subquery is therefore usable just inside a statement that reads `jobs`.
    Expr of_job = cmp(col(execution_claims::job_id), Op::Eq, col(jobs_col::id));
    // The literal 1 is enough as a select list, since EXISTS looks at whether a row is there and
    // not at its content.
    return Select{.table = execution_claims::kTable,
                  .items = {raw("1")},
                  .where = term ? and_(std::move(of_job), std::move(*term)) : std::move(of_job)};
}
}  // namespace

Statement jobs_unclaimed_running_select_sql(Dialect d, std::int64_t started_before,
                                            const std::optional<std::string>& ns) {
    // No term is given to the claim subquery, so a claim by any worker rules the job out. The time
    // bound is strict: with started_before 5000, an unclaimed job started at 4999 is selected and
    // one started at 5000 is not. A null started_at fails the comparison, so such a job is not
    // selected either.
    return jobs_composed_select()
        .select(jobs_no_payload_columns())
        .where(jobs_status_eq(JobStatus::Running))
        .where(cmp(jobs_col::started_at, Op::Lt, int8(started_before)))
        .where(not_exists(claim_of_job(std::nullopt)))
        .where(jobs_namespace_scope(ns))
        .render(d);
}

Statement jobs_claimed_before_select_sql(Dialect d, std::string owner, std::int64_t claimed_before,
                                         const std::optional<std::string>& ns) {
    // Owner and claim time are tested inside one subquery, so a single claim row has to satisfy
    // both. A job without a claim is not selected.
    return jobs_composed_select()
        .select(jobs_no_payload_columns())
        .where(jobs_status_eq(JobStatus::Running))
        .where(exists(claim_of_job(and_(eq(execution_claims::worker_id, text(std::move(owner))),
                                        cmp(execution_claims::claimed_at, Op::Lt, int8(claimed_before))))))
        .where(jobs_namespace_scope(ns))
        .render(d);
}

namespace {

// The running jobs that `which` picks, of the namespace where one is given.
Statement jobs_count_running_sql(Dialect d, Expr which, const std::optional<std::string>& ns) {
    // The count takes the place of the row's columns, so the result is one row, holding 0 when
    // nothing matches. This helper adds no status test itself: `which` has to carry it, as both
    // callers' terms do.
    return jobs_composed_select()
        .select(std::vector<Expr>{count_all()})
        .where(std::move(which))
        .where(jobs_namespace_scope(ns))
        .render(d);
}

}  // namespace

Statement jobs_count_running_by_task_sql(Dialect d, std::string task_name, const std::optional<std::string>& ns) {
    return jobs_count_running_sql(d, jobs_task_name_status_eq(std::move(task_name), JobStatus::Running), ns);
}

Statement jobs_count_running_by_queue_sql(Dialect d, std::string queue, const std::optional<std::string>& ns) {
    return jobs_count_running_sql(d, jobs_queue_status_eq(std::move(queue), JobStatus::Running), ns);
}

Statement jobs_live_unique_select_sql(Dialect d, std::string unique_key, const std::optional<std::string>& ns) {
    // Uses the namespace pair where the other selects here use the scope: a missing namespace is
    // itself a condition, not the absence of one.
    return jobs_composed_select()
        .select(jobs_job_record_columns())
        .where(jobs_live_unique_key(std::move(unique_key)))
        .where(jobs_namespace_pair(ns))
        .limit(1)
        .render(d);
}

Statement jobs_pending_among_select_sql(Dialect d, std::vector<std::string> ids, const std::optional<std::string>& ns,
                                        RowLock lock) {
    auto s = jobs_composed_select();
    s.select(jobs_job_record_columns())
        .where(jobs_ids_with_status(std::move(ids), JobStatus::Pending))
        .where(jobs_namespace_scope(ns));
    // The ordering is added just for a locking read: cascades over {b, a} and {a, b} both lock a
    // first, so neither holds a row the other needs while waiting for it. SQLite gets the ordering
    // without the lock clause.
    if (lock != RowLock::None) s.order_by({Order{jobs_col::id}}).lock(lock);
    return s.render(d);
}

Statement jobs_by_id_status_scoped_select_sql(Dialect d, std::string id, JobStatus status,
                                              const std::optional<std::string>& ns) {
    // A job that exists but has moved to another status gives no row, the same answer as an
    // unknown id.
    return jobs_composed_select()
        .select(jobs_job_record_columns())
        .where(jobs_id_status_eq(std::move(id), status))
        .where(jobs_namespace_scope(ns))
        .limit(1)
        .render(d);
}

}  // namespace kestro::sql
