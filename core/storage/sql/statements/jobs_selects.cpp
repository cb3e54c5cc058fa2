/*
 * Builds the reads of the jobs table, plus one PostgreSQL statement that also starts and claims
 * the jobs it reads. The claim path rests on one shared select of due Pending jobs in claim order;
 * its variants add a prerequisite test, a forced SQLite index, or the start and claim steps.
 * SQLite has a second path by groups of equal priority and scheduled_at: find the first due group,
 * measure it up to a cap, then read its head. The rest are lookups by id, batches of Pending jobs,
 * and grouped counts. The functions only produce text and binds; a row lock they ask for lasts
 * until the caller's transaction ends.
 */
#include "core/storage/sql/statements/jobs_selects.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/job_dependencies.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/jobs_orderings.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"
#include "core/storage/sql/fragments/list_predicates.hpp"

namespace kestro::sql {

namespace {

constexpr std::string_view kJobs = jobs_col::kTable;

std::vector<Expr> record_items() { return columns(jobs_job_record_columns()); }
// Leaves the payload out, for candidate selects whose rows may go unused, so that large payloads
// are not read for nothing.
std::vector<Expr> listing_items() { return columns(jobs_no_payload_columns()); }

// Copies the columns into the vector that group_by takes. They must cover the plain columns among
// the select's items, or PostgreSQL rejects the grouping.
std::vector<Column> group(std::span<const Column> cols) { return {cols.begin(), cols.end()}; }

}  // namespace

// Asks for four candidates per job still wanted, up to the cap. The test divides the cap instead
// of multiplying the input, so a huge still_wanted cannot overflow. With a cap of 100, 24 gives
// 96, and 25 or more gives 100.
std::int64_t dequeue_batch_window(std::int64_t still_wanted) {
    if (still_wanted <= 0) return 0;
    return still_wanted >= kDequeueBatchWindowCap / 4 ? kDequeueBatchWindowCap : still_wanted * 4;
}

namespace {

// The base of the claim statements. It always sets `where`, which lets callers dereference it and
// add conditions of their own.
Select jobs_claim_select(std::string queue, std::int64_t now, const std::optional<std::string>& ns, bool lifo,
                         std::int64_t limit, const std::vector<std::string>& passed_over = {}) {
    Expr where = and_(jobs_due_in_queue(std::move(queue), JobStatus::Pending, now), jobs_namespace_pair(ns));
    // Excluding jobs by id lets a repeated select move on to further rows instead of returning the
    // same ones. With an empty list the condition stays out of the text.
    if (!passed_over.empty()) where = and_(std::move(where), not_in_list(jobs_col::id, passed_over));
    // A negative LIMIT is an error on PostgreSQL and means no limit on SQLite, so it is clamped to
    // 0, which returns nothing on both. SKIP LOCKED passes by rows that another transaction holds,
    // so concurrent claimers get different jobs without waiting for each other.
    return Select{.table = kJobs,
                  .items = listing_items(),
                  .where = std::move(where),
                  .order_by = jobs_claim_order(lifo),
                  .limit = std::max<std::int64_t>(limit, 0),
                  .lock = RowLock::ForUpdateSkipLocked};
}

// ((jobs.has_deps = false) OR (NOT EXISTS (a dependency row of the job whose prerequisite is in `jobs`
// with a status other than Complete, or archived with one))). `jobs` is read again under an alias.
Expr jobs_prerequisites_met() {
    constexpr std::string_view kPrerequisite = "prerequisite";
    // The alias stands for the prerequisite's own row, while the plain table name keeps meaning
    // the job under test, which `unmet` refers to as jobs.id.
    const Column prerequisite_id{kPrerequisite, jobs_col::id.name};
    const Column prerequisite_status{kPrerequisite, jobs_col::status.name};
    const Bind complete = int4(job_status_code(JobStatus::Complete));
    const Expr depends_on = col(job_dependencies::depends_on_job_id);
    Select live{.table = kJobs,
                .items = {raw("1")},
                .where = and_(cmp(col(prerequisite_id), Op::Eq, depends_on), ne(prerequisite_status, complete)),
                .from = Expr{[kPrerequisite](Writer& w) { w.ident(kJobs).raw(" AS ").ident(kPrerequisite); }}};
    Select archived{.table = archived_jobs::kTable,
                    .items = {raw("1")},
                    .where = and_(cmp(col(archived_jobs::id), Op::Eq, depends_on), ne(archived_jobs::status, complete))};
    // One dependency row with an unfinished prerequisite is enough to hold the job back. If a job
    // depends on A, archived as Complete, and on B, still Running, B's row matches `live` and the
    // job is not ready. A prerequisite found in neither table matches neither subquery and so
    // counts as met.
    Select unmet{.table = job_dependencies::kTable,
                 .items = {raw("1")},
                 .where = and_(cmp(col(job_dependencies::job_id), Op::Eq, col(jobs_col::id)),
                               or_(exists(std::move(live)), exists(std::move(archived))))};
    // A job whose has_deps is false is ready whatever the dependency table holds, so the flag must
    // be set on a job that has dependency rows.
    return or_(eq(jobs_col::has_deps, boolean(false)), not_exists(std::move(unmet)));
}

}  // namespace

// Does not test prerequisites: jobs that still wait for others are among the rows, and the caller
// has to check has_deps itself.
Statement jobs_claim_select_sql(Dialect d, std::string queue, std::int64_t now, const std::optional<std::string>& ns,
                                bool lifo, std::int64_t limit, const std::vector<std::string>& passed_over) {
    return render(d, jobs_claim_select(std::move(queue), now, ns, lifo, limit, passed_over));
}

// Picks candidates, starts the leading run of them and, given a claim, inserts their claims, all
// in one statement. The run ends before the first candidate that has dependencies or has expired:
// if the third of five has expired, 1 and 2 are started and 3 to 5 come back unstarted. Without
// such a candidate the bound falls back to INT64_MAX and the whole batch qualifies. A null
// expires_at never ends the run, since comparing it yields null.
Statement jobs_claim_start_sql_pg(std::string queue, std::int64_t now, bool lifo, std::int64_t limit,
                                  std::optional<ClaimOnStart> claim) {
    constexpr Dialect d = Dialect::Postgres;
    Select candidates = jobs_claim_select(std::move(queue), now, std::nullopt, lifo, limit);
    // Started jobs are handed out from this result, so the full record, payload included, replaces
    // the listing columns.
    candidates.items = record_items();
    candidates.items.push_back(raw("\"jobs\".\"ctid\" AS \"row\""));
    Statement out = render(d, candidates);
    // Continues the numbering of the rendered select: after five binds the next call stores the
    // sixth and returns $6. The order in which the arguments of one format call are evaluated does
    // not matter, because each placeholder carries the number of its own bind.
    const auto param = [&](Bind bind) {
        out.binds.push_back(std::move(bind));
        return fmt::format("${}", out.binds.size());
    };
    const auto p = [&](const Column& c) { return "\"p\"." + quote_ident(d, c.name); };
    const std::string jobs = quote_ident(d, kJobs);
    const std::string id = quote_ident(d, jobs_col::id.name);
    // The candidates numbered as the locking select yields them, in dispatch order.
    std::string text = "WITH \"picked\" AS (" + out.text +
                       "), \"p\" AS (SELECT \"picked\".*, row_number() OVER () AS \"n\" FROM \"picked\")";
    // The rows are started where the lock found them (their ctid), which no plan can read otherwise: a
    // plan made generic from a small table's statistics may reach ids through any index that holds the
    // id column (the whole claim order index) or the status (every Pending job). Nor is a status guard
    // needed: they are the candidates this statement locked as Pending. A row the lock found in a
    // version newer than the statement's snapshot (changed since by another transaction) is not seen
    // by its ctid and stays as it is, not started; the caller's walk deals with it.
    text += fmt::format(
        ", \"started\" AS (UPDATE {0} SET {1} = {2}, {3} = {4} WHERE {0}.\"ctid\" = ANY(ARRAY(SELECT \"p\".\"row\" FROM "
        "\"p\" WHERE \"p\".\"n\" < coalesce((SELECT min(\"p\".\"n\") FROM \"p\" WHERE {6} OR {7} < {4}), {8}))) "
        "RETURNING {0}.{5})",
        jobs, quote_ident(d, jobs_col::status.name), param(int4(job_status_code(JobStatus::Running))),
        quote_ident(d, jobs_col::started_at.name), param(int8(now)), id, p(jobs_col::has_deps),
        p(jobs_col::expires_at), INT64_MAX);
    // Row numbers and PostgreSQL arrays both start at 1, so the first started row takes the first
    // epoch. The list needs at least one epoch per candidate, since a subscript past its end
    // yields null. The numbering follows the order in which "started" yields rows, which need not
    // be dispatch order, so a job's epoch must be read from the result. Moving the members out
    // leaves the optional itself engaged, so the later tests of `claim` still hold.
    if (claim) {
        text += fmt::format(
            ", \"claimed\" AS (INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", \"claimed_at\", \"epoch\") "
            "SELECT \"started\".{}, {}, {}, ({})[row_number() OVER ()] FROM \"started\" "
            "ON CONFLICT (\"job_id\") DO NOTHING RETURNING \"execution_claims\".\"job_id\", \"execution_claims\".\"epoch\")",
            id, param(sql::text(std::move(claim->owner))), param(int8(claim->claimed_at)),
            param(Bind{BindType::Int8Array, std::move(claim->epochs)}));
    }
    // No ORDER BY: a sort would be ruled out by the settings the take runs this under (see
    // jobs_claim_select_sql's index order plan), and the cost that puts on it would make the whole
    // statement look worth compiling. The caller orders by "n".
    text += " SELECT ";
    // These values were read before the update, so a started job still shows its Pending status
    // and old started_at here. The flag that follows tells whether it was started.
    for (const Column& c : jobs_job_record_columns()) text += p(c) + ", ";
    text += "(\"started\".\"id\" IS NOT NULL), ";
    // The typed null keeps the column in place with the same type when no claim is asked for, so
    // one reader fits both forms. With a claim, a null epoch on a started job means that an
    // earlier claim row was in the way.
    text += claim ? "\"claimed\".\"epoch\"" : "NULL::int8";
    // The left join keeps the candidates that were not started; their "started" id is null, which
    // makes the flag false.
    text += ", \"p\".\"n\" FROM \"p\" LEFT JOIN \"started\" ON \"started\".\"id\" = " + p(jobs_col::id);
    if (claim) text += " LEFT JOIN \"claimed\" ON \"claimed\".\"job_id\" = " + p(jobs_col::id);
    out.text = std::move(text);
    return out;
}

namespace {

// "jobs" INDEXED BY `index`, in place of the table.
Expr jobs_indexed_by(std::string_view index) {
    // SQLite refuses to prepare the statement if the named index is missing or cannot be used, so
    // renaming an index in the schema means changing it here too. The lambda keeps only a view of
    // the name, which must outlive the expression; the callers pass constants.
    return Expr{[index](Writer& w) { w.ident(kJobs).raw(" INDEXED BY ").ident(index); }};
}

Expr jobs_by_dequeue_index() { return jobs_indexed_by("idx_jobs_dequeue"); }

// Does not test whether the group is due, so scheduled_at has to come from a group already found
// due. The priority is narrowed for its int4 bind and must fit 32 bits.
Expr jobs_in_group(std::string queue, std::int64_t priority, std::int64_t scheduled_at) {
    return and_(and_(jobs_queue_eq(std::move(queue)), jobs_status_eq(JobStatus::Pending)),
                and_(eq(jobs_col::priority, int4(static_cast<std::int32_t>(priority))),
                     eq(jobs_col::scheduled_at, int8(scheduled_at))));
}

}  // namespace

// The highest priority wins, then the earliest scheduled_at. The two values returned are the ones
// the group size and group head statements take; no row means that nothing is due.
Statement jobs_first_due_group_sql_sqlite(std::string queue, std::int64_t now, const std::optional<std::string>& ns) {
    return render(Dialect::Sqlite,
                  Select{.table = kJobs,
                         .items = {col(jobs_col::priority), col(jobs_col::scheduled_at)},
                         .where = and_(jobs_due_in_queue(std::move(queue), JobStatus::Pending, now), jobs_namespace_pair(ns)),
                         .order_by = {{jobs_col::priority, true}, {jobs_col::scheduled_at, false}},
                         .limit = 1,
                         .from = jobs_by_dequeue_index()});
}

// Counts across namespaces, so the size can exceed what one namespace can claim from the group.
Statement jobs_group_size_sql_sqlite(std::string queue, std::int64_t priority, std::int64_t scheduled_at,
                                     std::int64_t cap) {
    Select members{.table = kJobs,
                   .items = {raw("1")},
                   .where = jobs_in_group(std::move(queue), priority, scheduled_at),
                   .limit = std::max<std::int64_t>(cap, 0),
                   .from = jobs_by_dequeue_index()};
    // The limit sits in the inner select because count(*) yields a single row, which an outer
    // limit would not shorten. With a cap of 1000, a group of 50,000 stops after 1000 entries and
    // reports 1000, so a result equal to the cap means "at least this many".
    return render(Dialect::Sqlite, Select{.table = kJobs,
                                          .items = {count_all()},
                                          .from = Expr{[members = std::move(members)](Writer& w) {
                                              w.raw("(");
                                              write_select(w, members);
                                              w.raw(")");
                                          }}});
}

// The head is the first `head` ids of the whole table, not of the group. If 30 of the first 100
// ids belong to the group, at most 30 rows come back however large the group is, so a short result
// does not mean that the group is used up.
Statement jobs_group_head_sql_sqlite(std::string queue, std::int64_t priority, std::int64_t scheduled_at,
                                     const std::optional<std::string>& ns, std::int64_t head, std::int64_t limit) {
    // The head's rowids from the primary key's index alone; each is tested against idx_jobs_dequeue.
    Expr in_head{[head](Writer& w) {
        w.raw("(").ident(kJobs).raw(".").ident("rowid").raw(" IN (SELECT ").ident("head").raw(".").ident("rowid");
        w.raw(" FROM ").ident(kJobs).raw(" AS ").ident("head").raw(" ORDER BY ").ident("head").raw(".");
        // The clamp matters here as well: SQLite would take a negative head as no limit and walk
        // the whole index.
        w.ident(jobs_col::id.name).raw(" ASC LIMIT ").param(int8(std::max<std::int64_t>(head, 0))).raw("))");
    }};
    return render(Dialect::Sqlite,
                  Select{.table = kJobs,
                         .items = listing_items(),
                         .where = and_(and_(std::move(in_head), jobs_in_group(std::move(queue), priority, scheduled_at)),
                                       jobs_namespace_pair(ns)),
                         .order_by = {jobs_id_asc()},
                         .limit = std::max<std::int64_t>(limit, 0),
                         .from = jobs_by_dequeue_index()});
}

Statement jobs_claim_ready_select_sql(Dialect d, std::string queue, std::int64_t now,
                                      const std::optional<std::string>& ns, bool lifo, std::int64_t limit,
                                      const std::vector<std::string>& passed_over) {
    Select s = jobs_claim_select(std::move(queue), now, ns, lifo, limit, passed_over);
    // Testing readiness inside WHERE makes the limit count ready jobs only. With a limit of 10 and
    // 50 waiting jobs in front, filtering after the select could leave nothing to claim. On
    // PostgreSQL the row lock covers the candidates, not the prerequisites read in the subqueries.
    s.where = and_(std::move(*s.where), jobs_prerequisites_met());
    return render(d, s);
}

Statement jobs_claim_select_by_namespace_sql_sqlite(std::string queue, std::int64_t now,
                                                    const std::optional<std::string>& ns, bool lifo,
                                                    std::int64_t limit, bool ready_only,
                                                    const std::vector<std::string>& passed_over) {
    Select s = jobs_claim_select(std::move(queue), now, ns, lifo, limit, passed_over);
    if (ready_only) s.where = and_(std::move(*s.where), jobs_prerequisites_met());
    // Setting `from` puts the indexed form in place of the bare table name; conditions, order and
    // limit stay those of the shared select.
    s.from = jobs_indexed_by(kJobsNamespaceDequeueIndex);
    return render(Dialect::Sqlite, s);
}

// Locks without SKIP LOCKED, so on PostgreSQL it waits for a transaction that holds a matching
// job. A job that has left Pending by then drops out of the result. The order by created_at and
// then id puts the oldest job first.
Statement jobs_debounce_pending_select_sql(Dialect d, std::string key, const std::optional<std::string>& ns) {
    return render(d, Select{.table = kJobs,
                            .items = listing_items(),
                            .where = and_(jobs_debounce_pending(std::move(key), JobStatus::Pending),
                                          jobs_namespace_pair(ns)),
                            .order_by = jobs_order_created_at_id_asc(),
                            .limit = kDebounceCandidates,
                            .lock = RowLock::ForUpdate});
}

Statement jobs_by_id_select_sql(Dialect d, std::string id) {
    return render(d, Select{.table = kJobs, .items = record_items(), .where = jobs_id_eq(std::move(id)), .limit = 1});
}

Statement jobs_by_id_status_select_sql(Dialect d, std::string id, JobStatus status) {
    return render(d, Select{.table = kJobs,
                            .items = record_items(),
                            .where = jobs_id_status_eq(std::move(id), status),
                            .limit = 1});
}

// Returns at most kPurgeBatchSize rows in no set order. A full sweep repeats it, and the returned
// rows must have left Pending before the next run, or they can come back.
Statement jobs_expired_pending_select_sql(Dialect d, std::int64_t now, RowLock lock) {
    return render(d, Select{.table = kJobs,
                            .items = record_items(),
                            .where = jobs_expired(JobStatus::Pending, now),
                            .limit = kPurgeBatchSize,
                            .lock = lock});
}

Statement jobs_by_status_queue_select_sql(Dialect d, std::string queue, const std::optional<std::string>& ns,
                                          RowLock lock) {
    return render(d, Select{.table = kJobs,
                            .items = record_items(),
                            .where = jobs_and_namespace(jobs_status_queue_eq(JobStatus::Pending, std::move(queue)), ns),
                            .limit = kPurgeBatchSize,
                            .lock = lock});
}

Statement jobs_by_status_task_select_sql(Dialect d, std::string task_name, const std::optional<std::string>& ns,
                                         RowLock lock) {
    return render(d, Select{.table = kJobs,
                            .items = record_items(),
                            .where = jobs_and_namespace(jobs_status_task_name_eq(JobStatus::Pending, std::move(task_name)), ns),
                            .limit = kPurgeBatchSize,
                            .lock = lock});
}

// KEY SHARE keeps the rows from being deleted while still letting others update their non-key
// columns. Locking in id order keeps two transactions with overlapping lists from deadlocking on
// each other here. An id missing from the result has no row in jobs.
Statement jobs_ids_key_share_select_sql_pg(std::vector<std::string> ids) {
    return render(Dialect::Postgres, Select{.table = kJobs,
                                            .items = {col(jobs_col::id)},
                                            .where = jobs_id_in_sql(std::move(ids)),
                                            .order_by = {Order{jobs_col::id}},
                                            .lock = RowLock::ForKeyShare});
}

// Rows come back in id order, not in the order of the list, and ids without a row are simply
// absent, so the caller must match by id.
Statement jobs_by_ids_locked_select_sql(Dialect d, std::vector<std::string> ids) {
    return render(d, Select{.table = kJobs,
                            .items = record_items(),
                            .where = jobs_id_in_sql(std::move(ids)),
                            .order_by = {Order{jobs_col::id}},
                            .lock = RowLock::ForUpdate});
}

Statement jobs_cancel_flag_select_sql(Dialect d, std::string id) {
    return render(d, Select{.table = kJobs,
                            .items = columns(jobs_cancel_requested_namespace_columns()),
                            .where = jobs_id_eq(std::move(id)),
                            .limit = 1});
}

Statement jobs_state_select_sql(Dialect d, std::string id) {
    return render(d, Select{.table = kJobs,
                            .items = columns(jobs_status_retry_count_namespace_columns()),
                            .where = jobs_id_eq(std::move(id)),
                            .limit = 1});
}

// The lock keeps status and retry count as read until the transaction ends, so a decision based on
// them still holds when it is written.
Statement jobs_state_for_update_select_sql_pg(std::string id) {
    return render(Dialect::Postgres, Select{.table = kJobs,
                                            .items = columns(jobs_status_retry_count_namespace_columns()),
                                            .where = jobs_id_eq(std::move(id)),
                                            .limit = 1,
                                            .lock = RowLock::ForUpdate});
}

Statement jobs_count_by_queue_status_sql(Dialect d, std::string queue, JobStatus status) {
    return render(d, Select{.table = kJobs, .items = {count_all()}, .where = jobs_queue_status_eq(std::move(queue), status)});
}

// Counts rows, not list entries: with status Complete and three ids, one Complete, one Running and
// one without a row, the result is 1. Zero therefore does not prove that every id exists.
Statement jobs_count_ids_not_status_sql(Dialect d, std::vector<std::string> ids, JobStatus status) {
    return render(d, Select{.table = kJobs, .items = {count_all()}, .where = jobs_ids_without_status(std::move(ids), status)});
}

// A status that no job has produces no row, so the caller fills in the zeros.
Statement jobs_status_counts_sql(Dialect d, const std::optional<std::string>& ns) {
    return render(d, Select{.table = kJobs,
                            .items = jobs_status_count_columns(),
                            .where = jobs_namespace_scope(ns),
                            .group_by = {jobs_col::status}});
}

Statement jobs_status_counts_by_queue_sql(Dialect d, std::string queue, const std::optional<std::string>& ns) {
    return render(d, Select{.table = kJobs,
                            .items = jobs_status_count_columns(),
                            .where = jobs_and_namespace(jobs_queue_eq(std::move(queue)), ns),
                            .group_by = {jobs_col::status}});
}

Statement jobs_queue_status_counts_sql(Dialect d, const std::optional<std::string>& ns) {
    return render(d, Select{.table = kJobs,
                            .items = jobs_queue_status_count_columns(),
                            .where = jobs_namespace_scope(ns),
                            .group_by = group(jobs_queue_status_columns())});
}

// A subscription without Pending jobs has no row here, which is different from an age of zero.
Statement jobs_subscription_oldest_pending_sql(Dialect d) {
    return render(d, Select{.table = kJobs,
                            .items = jobs_topic_subscription_min_created_at_columns(),
                            .where = jobs_subscription_backlog_status_eq(JobStatus::Pending),
                            .group_by = group(jobs_topic_subscription_name_columns())});
}

Statement jobs_subscription_status_counts_sql(Dialect d) {
    return render(d, Select{.table = kJobs,
                            .items = jobs_topic_subscription_status_count_columns(),
                            .where = jobs_subscription_backlog_status_in({JobStatus::Pending, JobStatus::Running}),
                            .group_by = group(jobs_topic_subscription_status_columns())});
}

}  // namespace kestro::sql
