// Job reads, listings and statistics.
#include <algorithm>
#include <limits>

#include "core/storage/sql/columns/job_errors.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {

// Answers job lookups, listings and counts from two places, the live jobs table and the archive,
// and also updates a job's progress. A status filter picks one side through side_of, and without
// one both are read and merged in memory. Statistics fold the live counts first and the archived
// counts after them. Per-job reads of dependencies and errors go through get_job first when a
// namespace is given.
constexpr auto kSqlite = sql::Dialect::Sqlite;

// Which tables a listing has to read. Both is the costly case, since the merge and the page cut
// then happen in memory.
enum class Side { Live, Archive, Both };

// Pending and Running jobs live in `jobs`, every other status in the archive.
Side side_of(std::optional<JobStatus> status) {
    // No status filter means a match may sit in either table.
    if (!status) return Side::Both;
    return (*status == JobStatus::Pending || *status == JobStatus::Running) ? Side::Live : Side::Archive;
}

// Filled by position in an order the builder's struct fixes; several neighbours share a type, so a
// swap would go unnoticed.
sql::JobListFilter live_filter(const ListingFilter& f) {
    return sql::JobListFilter{f.status, f.queue, f.task_name, f.metadata_like, f.error_like,
                              f.created_after, f.created_before, f.ns};
}

// by_queue has to fit the statement: true reads rows that carry a queue name, false reads rows
// with status and count alone. Both shapes end up as StatusTally, so fold can take either.
Result<std::vector<StatusTally>> live_tallies(SqliteConnection& c, const sql::Statement& s, bool by_queue) {
    if (by_queue)
        return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
            auto r = sql::read_queue_status_count(row);
            if (!r) return error_of(std::move(r).error());
            return StatusTally{std::move(r->queue), r->status, r->count};
        });
    return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
        auto r = sql::read_status_count(row);
        if (!r) return error_of(std::move(r).error());
        // The queue stays empty here, as the caller adds all rows into one QueueStats.
        return StatusTally{{}, r->status, r->count};
    });
}

// A later row of the same status replaces an earlier one, so the archive's count wins when both
// tables report a status.
void fold(QueueStats& stats, const StatusTally& row) {
    // The numbers are stored status values and must stay in step with the enum. A status outside 0
    // to 5 is left out of the statistics without an error.
    switch (row.status) {
        case 0: stats.pending = row.count; break;
        case 1: stats.running = row.count; break;
        case 2: stats.completed = row.count; break;
        case 3: stats.failed = row.count; break;
        case 4: stats.dead = row.count; break;
        case 5: stats.cancelled = row.count; break;
        default: break;
    }
}

// Counts one queue, or all of them when queue is empty. If either read fails the whole call fails,
// so a caller never gets totals from one table alone.
Result<QueueStats> counted(SqliteConnection& c, const std::optional<std::string>& queue, const Namespace& ns) {
    auto live = live_tallies(c,
                             queue ? sql::jobs_status_counts_by_queue_sql(kSqlite, *queue, ns)
                                   : sql::jobs_status_counts_sql(kSqlite, ns),
                             false);
    if (!live) return error_of(std::move(live).error());
    auto archived = archived_status_counts(c, queue, ns);
    if (!archived) return error_of(std::move(archived).error());
    QueueStats stats;
    // Live rows go first on purpose: fold overwrites, so swapping these two loops would change
    // which count is kept.
    for (const auto& row : *live) fold(stats, row);
    for (const auto& row : *archived) fold(stats, row);
    return stats;
}

std::int64_t non_negative(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

}  // namespace

// Looks in the live table first and in the archive after a miss. A job that is missing and one
// that belongs to another namespace both come back as an empty optional.
Result<std::optional<Job>> SqliteStorage::get_job(const std::string& job_id, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::optional<Job>> {
        auto job = live_job(c, job_id);
        // This tests for a failed read; the next check tests for a read that worked but found no
        // row.
        if (!job) return job;
        if (!*job) {
            job = archived_job(c, job_id);
            if (!job) return job;
        }
        // Compared on the row read: a namespaced queue never sees another namespace's job.
        if (*job && ns && (*job)->namespace_ != ns) return std::optional<Job>{};
        return job;
    });
}

Result<std::vector<Job>> SqliteStorage::list_jobs_filtered(
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    std::int64_t offset, const Namespace& ns) {
    const ListingFilter f{status, queue, task_name, metadata_like, error_like, created_after, created_before, ns};
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<Job>> {
        const Side side = side_of(status);
        // With one table the database does the paging itself, so limit and offset go straight into
        // the statement.
        if (side == Side::Live)
            return query_as(c, sql::jobs_list_filtered_select_sql(kSqlite, live_filter(f), limit, offset),
                            sql::read_job_no_payload);
        if (side == Side::Archive) return archived_listing(c, f, limit, offset);
        // Both tables: each read up to limit + offset rows, merged newest first, then the page is cut.
        const std::int64_t window = non_negative(saturating_add(limit, offset));
        // The offset is 0 because a page's rows may all come from one table. For limit 2 and
        // offset 3, each side reads up to 5 rows, enough to fill places 3 and 4 of the merged list
        // whichever way the rows are split.
        auto live = query_as(c, sql::jobs_list_filtered_select_sql(kSqlite, live_filter(f), window, 0),
                             sql::read_job_no_payload);
        if (!live) return live;
        auto archived = archived_listing(c, f, window, 0);
        if (!archived) return archived;
        std::vector<Job> all = std::move(*live);
        for (auto& job : *archived) all.push_back(std::move(job));
        // Stable, so jobs with the same created_at keep the order they were read in, live ones
        // ahead of archived ones.
        std::stable_sort(all.begin(), all.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
        const auto n = all.size();
        // An offset beyond the merged rows stops at n, which makes the page empty instead of
        // running past the end.
        const auto start = std::min<std::size_t>(static_cast<std::size_t>(non_negative(offset)), n);
        // The limit is cut to n before it is added, so a huge limit cannot overflow the sum. With
        // 5 rows, offset 3 and limit 10, this gives 3 + 5 = 8, cut back to 5, and the page holds
        // the last two rows.
        const auto end = std::min<std::size_t>(start + static_cast<std::size_t>(std::min<std::int64_t>(
                                                           non_negative(limit), static_cast<std::int64_t>(n))),
                                               n);
        // Moves the jobs out of the merged list, which is thrown away right after.
        return std::vector<Job>(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
    });
}

// Pages by cursor instead of offset: each call continues after the sort value and id of a given
// row, so later pages need not reread the earlier ones.
Result<std::vector<Job>> SqliteStorage::list_jobs_filtered_after(
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    const std::optional<KeysetCursor>& after, const Namespace& ns) {
    // Returning early also protects the cast to size_t further down, where a negative limit would
    // turn into a huge number.
    if (limit < 1) return std::vector<Job>{};
    const ListingFilter f{status, queue, task_name, metadata_like, error_like, created_after, created_before, ns};
    std::optional<sql::KeysetPosition> position;
    // Without a cursor the position stays empty, which asks for the first page.
    if (after) position = sql::KeysetPosition{after->sort_value, after->id};
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<Job>> {
        const Side side = side_of(status);
        auto read_live = [&] {
            return query_as(c, sql::jobs_list_filtered_after_select_sql(kSqlite, live_filter(f), position, limit),
                            sql::read_job_no_payload);
        };
        if (side == Side::Live) return read_live();
        if (side == Side::Archive) return archived_listing_after(c, f, after, limit);
        // Reading limit rows from each side is enough, since the cursor has already left out
        // earlier pages and the merged page cannot take more than limit rows from one table.
        auto live = read_live();
        if (!live) return live;
        auto archived = archived_listing_after(c, f, after, limit);
        if (!archived) return archived;
        std::vector<Job> all = std::move(*live);
        for (auto& job : *archived) all.push_back(std::move(job));
        // The id breaks ties, so every job has one fixed place: of two created at 100, "b" comes
        // before "a". This has to agree with the order of both reads and with the cursor, or a
        // page boundary inside a tie could skip or repeat jobs.
        std::stable_sort(all.begin(), all.end(), [](const Job& a, const Job& b) {
            return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
        });
        // The size check matters because resize would otherwise pad a short page with
        // default-built jobs.
        if (all.size() > static_cast<std::size_t>(limit)) all.resize(static_cast<std::size_t>(limit));
        return all;
    });
}

Result<std::vector<Job>> SqliteStorage::list_archived(std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) { return archived_by_completion(c, ns, limit, offset); });
}

Result<std::vector<Job>> SqliteStorage::list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& after,
                                                            const Namespace& ns) {
    if (limit < 1) return std::vector<Job>{};
    return with_connection(*this, [&](SqliteConnection& c) { return archived_by_completion_after(c, ns, after, limit); });
}

Result<QueueStats> SqliteStorage::stats(const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) { return counted(c, std::nullopt, ns); });
}

Result<QueueStats> SqliteStorage::stats_by_queue(const std::string& queue, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) { return counted(c, queue, ns); });
}

// A queue gets an entry when the first row naming it is folded in, so one found in the archive
// alone is listed, and one without rows in either table is absent.
Result<std::unordered_map<std::string, QueueStats>> SqliteStorage::stats_all_queues(const Namespace& ns) {
    using Out = std::unordered_map<std::string, QueueStats>;
    return with_connection(*this, [&](SqliteConnection& c) -> Result<Out> {
        // The true flag keeps the queue name on each tally; without it all rows would land under
        // one empty key.
        auto live = live_tallies(c, sql::jobs_queue_status_counts_sql(kSqlite, ns), true);
        if (!live) return error_of(std::move(live).error());
        auto archived = archived_queue_status_counts(c, ns);
        if (!archived) return error_of(std::move(archived).error());
        Out out;
        for (const auto& row : *live) fold(out[row.queue], row);
        for (const auto& row : *archived) fold(out[row.queue], row);
        return out;
    });
}

Result<std::int64_t> SqliteStorage::count_running_by_task(const std::string& task_name, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::int64_t> {
        auto n = query_one(c, sql::jobs_count_running_by_task_sql(kSqlite, task_name, ns), sql::read_count_cell);
        if (!n) return error_of(std::move(n).error());
        // A query that returns no row counts as zero.
        return n->value_or(0);
    });
}

// Takes no namespace, so the count covers the queue as a whole.
Result<std::int64_t> SqliteStorage::count_pending_by_queue(const std::string& queue) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::int64_t> {
        auto n = query_one(c, sql::jobs_count_by_queue_status_sql(kSqlite, queue, JobStatus::Pending), sql::read_count_cell);
        if (!n) return error_of(std::move(n).error());
        return n->value_or(0);
    });
}

Result<std::vector<std::string>> SqliteStorage::get_dependents(const std::string& job_id, const Namespace& ns) {
    // The check runs before with_connection because get_job calls it too, and nesting them would
    // ask for a second connection while holding the first. The two reads are separate, so the job
    // may change in between.
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return error_of(std::move(job).error());
        // A job outside the namespace gives an empty list, just like a job without dependents, so
        // callers cannot tell the two apart.
        if (!*job) return std::vector<std::string>{};
    }
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::job_dependencies_dependent_ids_select_sql(kSqlite, job_id), sql::read_text_cell);
    });
}

Result<std::vector<std::string>> SqliteStorage::get_dependencies(const std::string& job_id, const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return std::vector<std::string>{};
    }
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::job_dependencies_prerequisites_select_sql(kSqlite, job_id), sql::read_text_cell);
    });
}

Result<std::vector<JobError>> SqliteStorage::get_job_errors(const std::string& job_id, const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return error_of(std::move(job).error());
        // As in get_dependents, a job the namespace cannot see has no errors to show, and this is
        // not reported as a failure.
        if (!*job) return std::vector<JobError>{};
    }
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::job_errors_by_job_select_sql(kSqlite, job_id), sql::read_job_error);
    });
}

Status SqliteStorage::update_progress(const std::string& job_id, std::int32_t progress, const Namespace& ns) {
    // Both ends are allowed: 0 and 100 pass, -1 and 101 are refused before the database is
    // touched.
    if (progress < 0 || progress > 100) return fail(QueueError::Other{"progress must be between 0 and 100"});
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        auto changed = exec(c, sql::jobs_update_progress_sql(kSqlite, progress, job_id, ns));
        if (!changed) return error_of(std::move(changed).error());
        // No row changed means the id and namespace matched nothing the statement could update. It
        // is reported as an error, so a caller does not take a lost update for a stored one.
        if (*changed == 0) return fail(QueueError::JobNotFound{job_id});
        return {};
    });
}

}  // namespace kestro::sqlite
