// Reads of the archive shared by several operation groups. Kept apart from the live-table reads, whose
// row headers declare count records of the same names.
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/store/job_reads.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

Result<std::optional<Job>> archived_job(SqliteConnection& c, const std::string& job_id) {
    return sql_store::archived_job(c, job_id);
}

Result<std::int64_t> archived_count_not_complete(SqliteConnection& c, std::vector<std::string> ids) {
    return sql_store::archived_count_not_complete(c, std::move(ids));
}

}  // namespace kestro::sqlite

namespace kestro::sqlite {

namespace {

sql::JobListFilter filter_of(const ListingFilter& f) {
    return sql::JobListFilter{f.status, f.queue, f.task_name, f.metadata_like, f.error_like,
                              f.created_after, f.created_before, f.ns};
}

std::optional<sql::KeysetPosition> position_of(const std::optional<KeysetCursor>& after) {
    if (!after) return std::nullopt;
    return sql::KeysetPosition{after->sort_value, after->id};
}

Result<std::vector<Job>> read_listing(SqliteConnection& c, const sql::Statement& s) {
    return query_as(c, s, sql::read_archived_job_no_payload);
}

Result<std::vector<StatusTally>> tallies(SqliteConnection& c, const sql::Statement& s) {
    return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
        auto r = sql::read_status_count(row);
        if (!r) return error_of(std::move(r).error());
        return StatusTally{{}, r->status, r->count};
    });
}

}  // namespace

Result<std::vector<Job>> archived_listing(SqliteConnection& c, const ListingFilter& f, std::int64_t limit,
                                          std::int64_t offset) {
    return read_listing(c, sql::archived_list_filtered_select_sql(sql::Dialect::Sqlite, filter_of(f), limit, offset));
}

Result<std::vector<Job>> archived_listing_after(SqliteConnection& c, const ListingFilter& f,
                                                const std::optional<KeysetCursor>& after, std::int64_t limit) {
    return read_listing(c, sql::archived_list_filtered_after_select_sql(sql::Dialect::Sqlite, filter_of(f),
                                                                        position_of(after), limit));
}

Result<std::vector<Job>> archived_by_completion(SqliteConnection& c, const Namespace& ns, std::int64_t limit,
                                                std::int64_t offset) {
    return read_listing(c, sql::archived_list_select_sql(sql::Dialect::Sqlite, ns, limit, offset));
}

Result<std::vector<Job>> archived_by_completion_after(SqliteConnection& c, const Namespace& ns,
                                                      const std::optional<KeysetCursor>& after, std::int64_t limit) {
    return read_listing(c, sql::archived_list_after_select_sql(sql::Dialect::Sqlite, ns, position_of(after), limit));
}

Result<std::vector<StatusTally>> archived_status_counts(SqliteConnection& c, const std::optional<std::string>& queue,
                                                        const Namespace& ns) {
    constexpr auto d = sql::Dialect::Sqlite;
    if (queue)
        return tallies(c, ns ? sql::archived_jobs_status_counts_by_queue_namespace_sql(d, *queue, *ns)
                             : sql::archived_jobs_status_counts_by_queue_sql(d, *queue));
    return tallies(c, ns ? sql::archived_jobs_status_counts_by_namespace_sql(d, *ns)
                         : sql::archived_jobs_status_counts_sql(d));
}

Result<std::vector<StatusTally>> archived_queue_status_counts(SqliteConnection& c, const Namespace& ns) {
    constexpr auto d = sql::Dialect::Sqlite;
    auto s = ns ? sql::archived_jobs_queue_status_counts_by_namespace_sql(d, *ns)
                : sql::archived_jobs_queue_status_counts_sql(d);
    return query_as(c, s, [](const sql::Row& row) -> Result<StatusTally> {
        auto r = sql::read_queue_status_count(row);
        if (!r) return error_of(std::move(r).error());
        return StatusTally{std::move(r->queue), r->status, r->count};
    });
}

}  // namespace kestro::sqlite
