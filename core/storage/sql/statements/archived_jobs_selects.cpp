/*
 * Builds the fixed statements that read archived_jobs. Each public function picks a predicate and
 * hands it to a shared shape: one row, a batch of ids, a count, or counts grouped by status. Where
 * a selection and a count describe the same rows, they use the same predicate, so a change to that
 * predicate moves both together. The functions only produce statements; running them and reading
 * the rows is the caller's part.
 */
#include "core/storage/sql/statements/archived_jobs_selects.hpp"

#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/archived_jobs.hpp"
#include "core/storage/sql/fragments/archived_jobs.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"

namespace kestro::sql {

namespace {

constexpr std::int32_t kComplete = job_status_code(JobStatus::Complete);

// With nullopt the whole archive is counted. Grouping returns a row only for a status that occurs,
// so a reader must take a missing status as zero.
Statement status_counts(Dialect d, std::optional<Expr> where) {
    return render(d, Select{.table = archived_jobs::kTable,
                            .items = archived_jobs_status_count_columns_sql(),
                            .where = std::move(where),
                            .group_by = {archived_jobs::status}});
}

Statement queue_status_counts(Dialect d, std::optional<Expr> where) {
    // Kept in a local so that begin() and end() below belong to the same sequence. These are the
    // grouping columns without the count, and they must match the plain columns of the select
    // list.
    auto group = archived_jobs_queue_status_columns_sql();
    return render(d, Select{.table = archived_jobs::kTable,
                            .items = archived_jobs_queue_status_count_columns_sql(),
                            .where = std::move(where),
                            .group_by = {group.begin(), group.end()}});
}

}  // namespace

Statement archived_jobs_by_id_select_sql(Dialect d, std::string id) {
    return select_one_row(d, archived_jobs::kTable, columns(archived_jobs_full_row_columns_sql()),
                          archived_jobs_by_id(std::move(id)));
}

Statement archived_jobs_expired_ids_by_status_select_sql(Dialect d, std::int64_t cutoff,
                                                         const std::optional<std::string>& ns) {
    Expr where = archived_jobs_status_completed_before(kComplete, cutoff);
    // The namespace only narrows the status and cutoff condition; without one, rows of every
    // namespace qualify.
    if (ns) where = and_(std::move(where), archived_jobs_in_namespace(*ns));
    return select_id_batch(d, archived_jobs::id, std::move(where));
}

Statement archived_jobs_expired_ids_no_ttl_select_sql(Dialect d, std::int64_t cutoff) {
    return select_id_batch(d, archived_jobs::id, archived_jobs_no_ttl_expired(cutoff));
}

Statement archived_jobs_expired_ids_own_ttl_select_sql(Dialect d, std::int64_t now) {
    return select_id_batch(d, archived_jobs::id, archived_jobs_own_ttl_expired(now));
}

// Takes the same predicate as the no-TTL id selection, so for an equal cutoff it counts the rows
// that selection draws from.
Statement archived_jobs_expired_count_no_ttl_sql(Dialect d, std::int64_t cutoff) {
    return select_count(d, archived_jobs::kTable, archived_jobs_no_ttl_expired(cutoff));
}

// Pass the same now as to the own-TTL id selection when the two results are to be compared.
Statement archived_jobs_expired_count_own_ttl_sql(Dialect d, std::int64_t now) {
    return select_count(d, archived_jobs::kTable, archived_jobs_own_ttl_expired(now));
}

// Ids without an archived row add nothing. With a Complete, b in another status and c not
// archived, the count is 1, so a count of 0 does not prove that every id is archived.
Statement archived_jobs_count_ids_not_status_sql(Dialect d, IdList ids) {
    return select_count(d, archived_jobs::kTable, archived_jobs_ids_not_in_status(std::move(ids), kComplete));
}

// Same predicate as the count above, but it returns one offending row; no order is requested, so
// which one is not fixed when several match.
Statement archived_jobs_not_complete_among_select_sql(Dialect d, IdList ids) {
    return select_one_row(d, archived_jobs::kTable, columns(archived_jobs_no_payload_columns_sql()),
                          archived_jobs_ids_not_in_status(std::move(ids), kComplete));
}

Statement archived_jobs_status_counts_sql(Dialect d) { return status_counts(d, std::nullopt); }
Statement archived_jobs_status_counts_by_namespace_sql(Dialect d, std::string ns) {
    return status_counts(d, archived_jobs_in_namespace(std::move(ns)));
}
Statement archived_jobs_status_counts_by_queue_sql(Dialect d, std::string queue) {
    return status_counts(d, archived_jobs_by_queue(std::move(queue)));
}
Statement archived_jobs_status_counts_by_queue_namespace_sql(Dialect d, std::string queue, std::string ns) {
    return status_counts(d, archived_jobs_queue_in_namespace(std::move(queue), std::move(ns)));
}
Statement archived_jobs_queue_status_counts_sql(Dialect d) { return queue_status_counts(d, std::nullopt); }
Statement archived_jobs_queue_status_counts_by_namespace_sql(Dialect d, std::string ns) {
    // Same namespace condition as the plain status counts, here split further by queue.
    return queue_status_counts(d, archived_jobs_in_namespace(std::move(ns)));
}

}  // namespace kestro::sql
