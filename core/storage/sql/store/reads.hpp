/*
 * Looks up jobs, lists them, counts them and reads their dependencies and errors, each by building
 * a statement for the connection's dialect, running it inside with_conn and turning rows into
 * values with a reader function. A listing first chooses its tables from the status filter;
 * without a status it reads both, then sorts and cuts the merged rows in memory. Statistics tally
 * the live table first and the archive second, and fold both into one QueueStats in that order.
 * The reads of dependencies and errors leave the namespace check to get_job. A failed step returns
 * its error at once, so no half-merged result gets out.
 */
#pragma once
// Job reads, listings and statistics on both SQL stores: live rows from `jobs`, finished ones from
// `archived_jobs`, merged where a listing spans both.
#include <algorithm>
#include <limits>

#include "core/storage/live_and_archived.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/job_errors.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/job_reads.hpp"
#include "core/util/clock.hpp"
#include <algorithm>
#include <limits>
#include "core/storage/sql/store/job_reads.hpp"

namespace kestro::sql_store {

// One row of a grouped status count (the queue is empty for counts not grouped by queue).
struct StatusTally {
    std::string queue;
    // The raw stored number rather than a JobStatus; fold turns it into a counter.
    std::int32_t status = 0;
    std::int64_t count = 0;
};

// The job listing filters and paging shared by the live and archive sides.
struct ListingFilter {
    // Besides filtering rows, this decides through side_of which tables are read at all.
    std::optional<JobStatus> status;
    std::optional<std::string> queue;
    std::optional<std::string> task_name;
    std::optional<std::string> metadata_like;
    std::optional<std::string> error_like;
    std::optional<std::int64_t> created_after;
    std::optional<std::int64_t> created_before;
    Namespace ns;
};

}  // namespace kestro::sql_store

namespace kestro::sql_store {

namespace archive_detail {

// The initialisation is positional, so the order must follow the members of sql::JobListFilter.
// Queue, task name, metadata and error patterns are all optional strings here, so swapping two of
// them could compile and filter on the wrong column.
inline sql::JobListFilter filter_of(const ListingFilter& f) {
    return sql::JobListFilter{f.status, f.queue, f.task_name, f.metadata_like, f.error_like,
                              f.created_after, f.created_before, f.ns};
}

// No cursor gives no position, which is how a first page is asked for. The id travels with the
// sort value because several rows can share one value, and the id then tells where among them to
// resume.
inline std::optional<sql::KeysetPosition> position_of(const std::optional<KeysetCursor>& after) {
    if (!after) return std::nullopt;
    return sql::KeysetPosition{after->sort_value, after->id};
}

// Shared by the archive listings below, so they all return jobs through the reader that leaves the
// payload out.
template <class C>
Result<std::vector<Job>> read_listing(C& c, const sql::Statement& s) {
    return query_as(c, s, sql::read_archived_job_no_payload);
}

template <class C>
Result<std::vector<StatusTally>> tallies(C& c, const sql::Statement& s) {
    // The explicit return type is what lets the error branch and the value branch both convert to
    // one Result.
    return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
        auto r = sql::read_status_count(row);
        if (!r) return error_of(std::move(r).error());
        // These rows carry no queue column, so the queue stays empty.
        return StatusTally{{}, r->status, r->count};
    });
}

}  // namespace archive_detail
using namespace archive_detail;

// When only the archive is read, limit and offset are the caller's page. When list_jobs_filtered
// merges both tables, they are the widened window and 0, because the page is then cut after the
// merge.
template <class C>
Result<std::vector<Job>> archived_listing(C& c, const ListingFilter& f, std::int64_t limit,
                                          std::int64_t offset) {
    return read_listing(c, sql::archived_list_filtered_select_sql(dialect_of(c), filter_of(f), limit, offset));
}

template <class C>
Result<std::vector<Job>> archived_listing_after(C& c, const ListingFilter& f,
                                                const std::optional<KeysetCursor>& after, std::int64_t limit) {
    return read_listing(c, sql::archived_list_filtered_after_select_sql(dialect_of(c), filter_of(f),
                                                                        position_of(after), limit));
}

template <class C>
Result<std::vector<Job>> archived_by_completion(C& c, const Namespace& ns, std::int64_t limit,
                                                std::int64_t offset) {
    return read_listing(c, sql::archived_list_select_sql(dialect_of(c), ns, limit, offset));
}

template <class C>
Result<std::vector<Job>> archived_by_completion_after(C& c, const Namespace& ns,
                                                      const std::optional<KeysetCursor>& after, std::int64_t limit) {
    return read_listing(c, sql::archived_list_after_select_sql(dialect_of(c), ns, position_of(after), limit));
}

template <class C>
Result<std::vector<StatusTally>> archived_status_counts(C& c, const std::optional<std::string>& queue,
                                                        const Namespace& ns) {
    const auto d = dialect_of(c);
    // Only the presence of a queue is tested, so an empty string still counts as a queue to filter
    // by. Queue and namespace are dereferenced only in the branches that found them set.
    if (queue)
        return tallies(c, ns ? sql::archived_jobs_status_counts_by_queue_namespace_sql(d, *queue, *ns)
                             : sql::archived_jobs_status_counts_by_queue_sql(d, *queue));
    return tallies(c, ns ? sql::archived_jobs_status_counts_by_namespace_sql(d, *ns)
                         : sql::archived_jobs_status_counts_sql(d));
}

template <class C>
Result<std::vector<StatusTally>> archived_queue_status_counts(C& c, const Namespace& ns) {
    const auto d = dialect_of(c);
    auto s = ns ? sql::archived_jobs_queue_status_counts_by_namespace_sql(d, *ns)
                : sql::archived_jobs_queue_status_counts_sql(d);
    return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
        auto r = sql::read_queue_status_count(row);
        if (!r) return error_of(std::move(r).error());
        // The row is a local value that is dropped right after, so its queue name can be moved
        // out.
        return StatusTally{std::move(r->queue), r->status, r->count};
    });
}

}  // namespace kestro::sql_store

namespace kestro::sql_store {

namespace reads_detail {


enum class Side { Live, Archive, Both };

// Pending and Running jobs live in `jobs`, every other status in the archive.
inline Side side_of(std::optional<JobStatus> status) {
    // Without a status filter, matching rows can be in either table.
    if (!status) return Side::Both;
    // Anything not named here is looked up in the archive only. A new status whose jobs stay in
    // `jobs` must be added to this test, or filtering by it would search the wrong table.
    return (*status == JobStatus::Pending || *status == JobStatus::Running) ? Side::Live : Side::Archive;
}

// The same positional rule as in filter_of applies: a field added to ListingFilter has to be
// passed on in both functions.
inline sql::JobListFilter live_filter(const ListingFilter& f) {
    return sql::JobListFilter{f.status, f.queue, f.task_name, f.metadata_like, f.error_like,
                              f.created_after, f.created_before, f.ns};
}

template <class C>
Result<std::vector<StatusTally>> live_tallies(C& c, const sql::Statement& s, bool by_queue) {
    // The flag must agree with the statement's columns, because the two readers expect different
    // row shapes. Only stats_all_queues passes true; counted passes false even for a single queue,
    // since its rows then need no queue name.
    if (by_queue)
        return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
            auto r = sql::read_queue_status_count(row);
            if (!r) return error_of(std::move(r).error());
            return StatusTally{std::move(r->queue), r->status, r->count};
        });
    return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
        auto r = sql::read_status_count(row);
        if (!r) return error_of(std::move(r).error());
        return StatusTally{{}, r->status, r->count};
    });
}

// A later row of the same status replaces an earlier one, so the archive's count wins when both
// tables report a status.
inline void fold(QueueStats& stats, const StatusTally& row) {
    // Counts are assigned, not added. For example, the rows (0, 4) and (2, 9) set pending to 4 and
    // completed to 9, and leave the other counters at their initial values.
    switch (row.status) {
        case 0: stats.pending = row.count; break;
        case 1: stats.running = row.count; break;
        case 2: stats.completed = row.count; break;
        case 3: stats.failed = row.count; break;
        case 4: stats.dead = row.count; break;
        case 5: stats.cancelled = row.count; break;
        // An unknown status number is skipped, so one unexpected row does not fail the whole
        // statistics call.
        default: break;
    }
}

template <class C>
Result<QueueStats> counted(C& c, const std::optional<std::string>& queue, const Namespace& ns) {
    auto live = live_tallies(c,
                             queue ? sql::jobs_status_counts_by_queue_sql(dialect_of(c), *queue, ns)
                                   : sql::jobs_status_counts_sql(dialect_of(c), ns),
                             false);
    if (!live) return error_of(std::move(live).error());
    auto archived = archived_status_counts(c, queue, ns);
    if (!archived) return error_of(std::move(archived).error());
    QueueStats stats;
    // Live rows must be folded before archive rows, since fold lets the later row win.
    for (const auto& row : *live) fold(stats, row);
    for (const auto& row : *archived) fold(stats, row);
    return stats;
}

// Clamps before a cast to std::size_t, where -1 would otherwise turn into a huge unsigned number.
inline std::int64_t non_negative(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

}  // namespace reads_detail
using namespace reads_detail;

template <class Store>
Result<std::optional<Job>> get_job(Store& store, const std::string& job_id, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Result<std::optional<Job>> {
        auto job = live_job(c, job_id);
        // Two layers are tested here: the Result for a failed read, then the optional inside it
        // for a job that was not found.
        if (!job) return job;
        // The archive is queried only when `jobs` has no such row, so a live row takes precedence
        // over an archived one with the same id.
        if (!*job) {
            job = archived_job(c, job_id);
            if (!job) return job;
        }
        // Compared on the row read: a namespaced queue never sees another namespace's job.
        if (*job && ns && (*job)->namespace_ != ns) return std::optional<Job>{};
        // An empty optional means either an unknown id or a job of another namespace; the caller
        // cannot tell which. Without a namespace, whatever row was found is returned.
        return job;
    });
}

template <class Store>
Result<std::vector<Job>> list_jobs_filtered(Store& store, 
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    std::int64_t offset, const Namespace& ns) {
    const ListingFilter f{status, queue, task_name, metadata_like, error_like, created_after, created_before, ns};
    return with_conn(store, [&](auto& c) -> Result<std::vector<Job>> {
        const Side side = side_of(status);
        // One table can page by itself, so limit and offset go straight into the statement.
        if (side == Side::Live)
            return query_as(c, sql::jobs_list_filtered_select_sql(dialect_of(c), live_filter(f), limit, offset),
                            sql::read_job_no_payload);
        if (side == Side::Archive) return archived_listing(c, f, limit, offset);
        // Both tables: each read up to limit + offset rows, merged newest first, then the page is cut.
        const std::int64_t window = non_negative(saturating_add(limit, offset));
        auto live = query_as(c, sql::jobs_list_filtered_select_sql(dialect_of(c), live_filter(f), window, 0),
                             sql::read_job_no_payload);
        if (!live) return live;
        auto archived = archived_listing(c, f, window, 0);
        if (!archived) return archived;
        std::vector<Job> all = live_and_archived(std::move(*live), std::move(*archived));
        // Being stable, the sort leaves jobs with equal created_at in the order live_and_archived
        // returned them.
        std::stable_sort(all.begin(), all.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
        const auto n = all.size();
        // An offset beyond the merged rows is pulled back to their number, which gives an empty
        // page instead of an iterator past the end.
        const auto start = std::min<std::size_t>(static_cast<std::size_t>(non_negative(offset)), n);
        // The limit is capped at n before it is added, so the sum cannot overflow. With 25 merged
        // rows, limit 10 and offset 20, start is 20 and end is min(30, 25) = 25, so the page holds
        // 5 jobs.
        const auto end = std::min<std::size_t>(start + static_cast<std::size_t>(std::min<std::int64_t>(
                                                           non_negative(limit), static_cast<std::int64_t>(n))),
                                               n);
        // The merged vector is discarded afterwards, so the page takes its jobs by move instead of
        // copying them.
        return std::vector<Job>(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
    });
}

template <class Store>
Result<std::vector<Job>> list_jobs_filtered_after(Store& store, 
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    const std::optional<KeysetCursor>& after, const Namespace& ns) {
    // Answers without touching the store, and also guarantees that the casts of limit to
    // std::size_t further down see a positive number.
    if (limit < 1) return std::vector<Job>{};
    const ListingFilter f{status, queue, task_name, metadata_like, error_like, created_after, created_before, ns};
    std::optional<sql::KeysetPosition> position;
    // The live statement needs the converted position, while archived_listing_after takes the
    // cursor itself and converts it the same way.
    if (after) position = sql::KeysetPosition{after->sort_value, after->id};
    return with_conn(store, [&](auto& c) -> Result<std::vector<Job>> {
        const Side side = side_of(status);
        // Used both for a live-only listing and as the first half of the merge.
        auto read_live = [&] {
            return query_as(c, sql::jobs_list_filtered_after_select_sql(dialect_of(c), live_filter(f), position, limit),
                            sql::read_job_no_payload);
        };
        if (side == Side::Live) return read_live();
        if (side == Side::Archive) return archived_listing_after(c, f, after, limit);
        // Unlike paging by offset, no wider window is needed: the cursor already skips earlier
        // pages, so `limit` rows from each side are enough to fill this one.
        auto live = read_live();
        if (!live) return live;
        auto archived = archived_listing_after(c, f, after, limit);
        if (!archived) return archived;
        std::vector<Job> all = live_and_archived(std::move(*live), std::move(*archived));
        // This order has to match the one the cursor describes: created_at descending, then id
        // descending. Two jobs created at 100 with ids "a" and "b" come out as "b", "a"; without
        // the tie-break, a page ending between them could repeat or skip one.
        std::stable_sort(all.begin(), all.end(), [](const Job& a, const Job& b) {
            return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
        });
        // Two full sides give up to twice the limit. The rows cut here sort after the last one
        // kept, so a cursor on that last row reaches them with the next page.
        if (all.size() > static_cast<std::size_t>(limit)) all.resize(static_cast<std::size_t>(limit));
        return all;
    });
}

template <class Store>
Result<std::vector<Job>> list_archived(Store& store, std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return with_conn(store, [&](auto& c) { return archived_by_completion(c, ns, limit, offset); });
}

template <class Store>
Result<std::vector<Job>> list_archived_after(Store& store, std::int64_t limit, const std::optional<KeysetCursor>& after,
                                                            const Namespace& ns) {
    // As in list_jobs_filtered_after, a limit below 1 yields an empty page and no query.
    if (limit < 1) return std::vector<Job>{};
    return with_conn(store, [&](auto& c) { return archived_by_completion_after(c, ns, after, limit); });
}

template <class Store>
Result<QueueStats> stats(Store& store, const Namespace& ns) {
    return with_conn(store, [&](auto& c) { return counted(c, std::nullopt, ns); });
}

template <class Store>
Result<QueueStats> stats_by_queue(Store& store, const std::string& queue, const Namespace& ns) {
    return with_conn(store, [&](auto& c) { return counted(c, queue, ns); });
}

template <class Store>
Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(Store& store, const Namespace& ns) {
    using Out = std::unordered_map<std::string, QueueStats>;
    return with_conn(store, [&](auto& c) -> Result<Out> {
        // The rows must carry their queue name here, because it becomes the key of the map.
        auto live = live_tallies(c, sql::jobs_queue_status_counts_sql(dialect_of(c), ns), true);
        if (!live) return error_of(std::move(live).error());
        auto archived = archived_queue_status_counts(c, ns);
        if (!archived) return error_of(std::move(archived).error());
        Out out;
        // Indexing creates the entry on first sight, so a queue with rows in only one table still
        // appears. A queue with no counted rows in either table is absent from the result, not
        // present with zeros.
        for (const auto& row : *live) fold(out[row.queue], row);
        for (const auto& row : *archived) fold(out[row.queue], row);
        return out;
    });
}

// One COUNT(*) statement, rendered for the store's dialect by `render`.
template <class Store, class Render>
Result<std::int64_t> count_of(Store& store, Render render) {
    return with_conn(store, [&](auto& c) -> Result<std::int64_t> {
        // The statement is rendered here because the dialect is known only once there is a
        // connection.
        auto n = query_one(c, render(dialect_of(c)), sql::read_count_cell);
        if (!n) return error_of(std::move(n).error());
        // A query that yields no value counts as 0, not as an error.
        return n->value_or(0);
    });
}

template <class Store>
Result<std::int64_t> count_running_by_task(Store& store, const std::string& task_name, const Namespace& ns) {
    return count_of(store, [&](sql::Dialect d) { return sql::jobs_count_running_by_task_sql(d, task_name, ns); });
}

template <class Store>
Result<std::int64_t> count_running_by_queue(Store& store, const std::string& queue, const Namespace& ns) {
    return count_of(store, [&](sql::Dialect d) { return sql::jobs_count_running_by_queue_sql(d, queue, ns); });
}

template <class Store>
Result<std::int64_t> count_pending_by_queue(Store& store, const std::string& queue) {
    // No namespace is passed on, unlike in count_running_by_queue, so this count is not narrowed
    // to one.
    return count_of(store, [&](sql::Dialect d) { return sql::jobs_count_by_queue_status_sql(d, queue, JobStatus::Pending); });
}

template <class Store>
Result<std::vector<std::string>> get_dependents(Store& store, const std::string& job_id, const Namespace& ns) {
    // The dependency statement takes only the job id, so the namespace has to be enforced
    // beforehand through get_job. A missing job and one of another namespace both give an empty
    // list, not an error. The check uses its own with_conn call, which ends before the one below
    // begins.
    if (ns) {
        auto job = get_job(store, job_id, ns);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return std::vector<std::string>{};
    }
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::job_dependencies_dependent_ids_select_sql(dialect_of(c), job_id), sql::read_text_cell);
    });
}

template <class Store>
Result<std::vector<std::string>> get_dependencies(Store& store, const std::string& job_id, const Namespace& ns) {
    // The same guard as in get_dependents, for the opposite direction: the query below returns the
    // jobs this one waits for.
    if (ns) {
        auto job = get_job(store, job_id, ns);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return std::vector<std::string>{};
    }
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::job_dependencies_prerequisites_select_sql(dialect_of(c), job_id), sql::read_text_cell);
    });
}

template <class Store>
Result<std::vector<JobError>> get_job_errors(Store& store, const std::string& job_id, const Namespace& ns) {
    // The error rows are also selected by job id alone, so the namespace is checked on the job
    // first.
    if (ns) {
        auto job = get_job(store, job_id, ns);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return std::vector<JobError>{};
    }
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::job_errors_by_job_select_sql(dialect_of(c), job_id), sql::read_job_error);
    });
}

template <class Store>
Status update_progress(Store& store, const std::string& job_id, std::int32_t progress, const Namespace& ns) {
    // Both ends are allowed: 0 and 100 pass, -1 and 101 fail before a connection is used.
    if (progress < 0 || progress > 100) return fail(QueueError::Other{"progress must be between 0 and 100"});
    return with_conn(store, [&](auto& c) -> Status {
        auto changed = exec(c, sql::jobs_update_progress_sql(dialect_of(c), progress, job_id, ns));
        if (!changed) return error_of(std::move(changed).error());
        // The namespace is part of the update, so a job of another namespace changes no row and is
        // reported as not found, just like an unknown id.
        if (*changed == 0) return fail(QueueError::JobNotFound{job_id});
        return {};
    });
}

}  // namespace kestro::sql_store
