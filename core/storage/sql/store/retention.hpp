/*
 * Deletes expired rows in batches: each purge gives run_purge one callable that builds the select
 * for expired ids and one that deletes them. Archived jobs go through delete_archived, which
 * clears their dependent rows as well, while the other purges use delete_by with a single delete
 * statement. Batches run in separate transactions, so a failure late in a purge leaves the earlier
 * batches deleted. The purges with a TTL make two passes, and retention_counts splits its counts
 * the same way without deleting anything.
 */
#pragma once
// Retention purges: batched deletes of old archive rows, dead letters, errors, metrics and logs. Shared by both SQL stores.

#include <algorithm>

#include "core/storage/purge_routine.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {

namespace retention_detail {

// The largest number of ids given to one delete on the dependent tables.
constexpr std::size_t kChildChunk = 450;

// Each batch selects at most one batch of ids and deletes them in one writing transaction; batches
// repeat while they come back full.
template <class Store, class Select, class Remove>
Result<std::uint64_t> run_purge(Store& store, Select&& select_ids, Remove&& remove) {
    return purge::run([&] {
        // Selecting and deleting share one transaction, so the rows removed are the ones just
        // selected.
        return in_write(store, [&](auto& c) -> Result<std::uint64_t> {
            auto ids = query_as(c, select_ids(dialect_of(c)), sql::read_text_cell);
            if (!ids) return error_of(std::move(ids).error());
            // This count is all that purge::run learns about a batch, so a remover should report
            // the selected rows themselves and leave out any dependent rows it deleted.
            return remove(c, std::move(*ids));
        });
    });
}

inline auto delete_by(sql::Statement (*statement)(sql::Dialect, sql::IdList)) {
    // The function pointer is captured by value, because the returned callable outlives this call.
    return [statement](auto& c, std::vector<std::string> ids) -> Result<std::uint64_t> {
        auto n = exec(c, statement(dialect_of(c), std::move(ids)));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    };
}

template <class C>
Result<std::int64_t> count_of(C& c, const sql::Statement& s) {
    auto n = query_one(c, s, sql::read_count_cell);
    if (!n) return error_of(std::move(n).error());
    return n->value_or(0);
}

}  // namespace retention_detail
using namespace retention_detail;

// Inside the caller's transaction: the archived jobs and their dependency and replay rows, and with
// `with_history` their errors, logs and metrics too. Returns the archive rows deleted.
template <class C>
Result<std::uint64_t> delete_archived_jobs(C& c, const std::vector<std::string>& ids, bool with_history) {
    if (ids.empty()) return 0;
    // Cuts the ids into runs of at most kChildChunk and stops at the first failure. With 1000 ids,
    // the callback gets 450, 450 and then 100.
    auto chunks = [&](auto&& each) -> Status {
        for (std::size_t start = 0; start < ids.size(); start += kChildChunk) {
            const auto end = std::min(ids.size(), start + kChildChunk);
            KESTRO_TRY(each(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                     ids.begin() + static_cast<std::ptrdiff_t>(end))));
        }
        return {};
    };
    // Dependent rows go before the archive rows. A failure returns before the archive delete is
    // reached, leaving the caller's transaction to deal with what was already removed.
    KESTRO_TRY(chunks([&](std::vector<std::string> chunk) -> Status {
        // The chunk is copied here because the next statement still needs it; only the last use
        // may move it.
        KESTRO_TRY(exec(c, sql::job_dependencies_delete_by_jobs_sql(dialect_of(c), chunk)));
        KESTRO_TRY(exec(c, sql::replay_history_delete_by_original_ids_sql(dialect_of(c), std::move(chunk))));
        return {};
    }));
    if (with_history)
        KESTRO_TRY(chunks([&](std::vector<std::string> chunk) -> Status {
            KESTRO_TRY(exec(c, sql::job_errors_delete_by_job_ids_sql(dialect_of(c), chunk)));
            KESTRO_TRY(exec(c, sql::task_logs_delete_by_job_ids_sql(dialect_of(c), chunk)));
            KESTRO_TRY(exec(c, sql::task_metrics_delete_by_job_ids_sql(dialect_of(c), std::move(chunk))));
            return {};
        }));
    // Takes the whole id list in one statement, and only its row count is returned. Adding the
    // dependent rows would distort the batch size that run_purge reports.
    auto deleted = exec(c, sql::archived_jobs_delete_by_ids_sql(dialect_of(c), ids));
    if (!deleted) return error_of(std::move(deleted).error());
    return static_cast<std::uint64_t>(*deleted);
}

inline auto delete_archived(bool with_history) {
    return [with_history](auto& c, std::vector<std::string> ids) { return delete_archived_jobs(c, ids, with_history); };
}

template <class Store>
Result<std::uint64_t> purge_completed(Store& store, std::int64_t cutoff) {
    // Passing true removes errors, logs and metrics together with each job, unlike
    // purge_completed_with_ttl.
    return run_purge(store, [&](sql::Dialect d) { return sql::archived_jobs_expired_ids_by_status_select_sql(d, cutoff); },
                     delete_archived(true));
}

template <class Store>
Result<std::uint64_t> purge_dead(Store& store, std::int64_t cutoff, const Namespace& ns) {
    return run_purge(store, [&](sql::Dialect d) { return sql::dead_letter_expired_ids_select_sql(d, cutoff, ns); },
                     delete_by(sql::dead_letter_delete_by_ids_sql));
}

template <class Store>
Result<std::uint64_t> purge_job_errors(Store& store, std::int64_t cutoff) {
    return run_purge(store, [&](sql::Dialect d) { return sql::job_errors_expired_ids_select_sql(d, cutoff); },
                     delete_by(sql::job_errors_delete_by_ids_sql));
}

template <class Store>
Result<std::uint64_t> purge_metrics(Store& store, std::int64_t cutoff) {
    return run_purge(store, [&](sql::Dialect d) { return sql::task_metrics_expired_ids_select_sql(d, cutoff); },
                     delete_by(sql::task_metrics_delete_by_ids_sql));
}

template <class Store>
Result<std::uint64_t> purge_task_logs(Store& store, std::int64_t cutoff) {
    return run_purge(store, [&](sql::Dialect d) { return sql::task_logs_expired_ids_select_sql(d, cutoff); },
                     delete_by(sql::task_logs_delete_by_ids_sql));
}

template <class Store>
Result<std::uint64_t> purge_completed_with_ttl(Store& store, std::optional<std::int64_t> cutoff) {
    // Read once, before the first pass, so the second pass uses the same moment however long the
    // first one takes.
    const std::int64_t now = now_ms();
    std::uint64_t total = 0;
    // The cutoff applies only to jobs without a TTL of their own. With no cutoff those are kept,
    // but the pass for jobs with their own TTL still runs.
    if (cutoff) {
        auto first = run_purge(store, [&](sql::Dialect d) { return sql::archived_jobs_expired_ids_no_ttl_select_sql(d, *cutoff); },
                               delete_archived(false));
        if (!first) return first;
        total += *first;
    }
    auto own = run_purge(store, [&](sql::Dialect d) { return sql::archived_jobs_expired_ids_own_ttl_select_sql(d, now); },
                         delete_archived(false));
    if (!own) return own;
    // Sums both passes: 300 and 20 give 320. If the second pass fails, only its error is returned,
    // although the first pass has already deleted its rows.
    return total + *own;
}

template <class Store>
Result<std::uint64_t> purge_dead_with_ttl(Store& store, std::optional<std::int64_t> cutoff) {
    const std::int64_t now = now_ms();
    std::uint64_t total = 0;
    // The same split as in purge_completed_with_ttl: the cutoff covers entries without their own
    // TTL, and the pass below covers the rest against the current time.
    if (cutoff) {
        auto first = run_purge(store, [&](sql::Dialect d) { return sql::dead_letter_expired_ids_no_ttl_select_sql(d, *cutoff); },
                               delete_by(sql::dead_letter_delete_by_ids_sql));
        if (!first) return first;
        total += *first;
    }
    auto own = run_purge(store, [&](sql::Dialect d) { return sql::dead_letter_expired_ids_own_ttl_select_sql(d, now); },
                         delete_by(sql::dead_letter_delete_by_ids_sql));
    if (!own) return own;
    return total + *own;
}

template <class Store>
Result<RetentionCounts> retention_counts(Store& store, const RetentionCutoffs& cutoffs, std::int64_t now) {
    return with_conn(store, [&](auto& c) -> Result<RetentionCounts> {
        RetentionCounts counts;
        // Adds to the counter instead of setting it, because archived jobs and dead letters each
        // receive two counts. The sum saturates, so it cannot overflow.
        auto add = [&](std::int64_t& into, const sql::Statement& s) -> Status {
            auto n = count_of(c, s);
            if (!n) return error_of(std::move(n).error());
            into = saturating_add(into, *n);
            return {};
        };
        if (cutoffs.archived_jobs)
            KESTRO_TRY(add(counts.archived_jobs, sql::archived_jobs_expired_count_no_ttl_sql(dialect_of(c), *cutoffs.archived_jobs)));
        // Runs even without a cutoff, since rows with their own TTL expire regardless of it.
        KESTRO_TRY(add(counts.archived_jobs, sql::archived_jobs_expired_count_own_ttl_sql(dialect_of(c), now)));
        if (cutoffs.dead_letter)
            KESTRO_TRY(add(counts.dead_letter, sql::dead_letter_expired_count_no_ttl_sql(dialect_of(c), *cutoffs.dead_letter)));
        KESTRO_TRY(add(counts.dead_letter, sql::dead_letter_expired_count_own_ttl_sql(dialect_of(c), now)));
        // Logs, metrics and errors are counted by cutoff alone, so without one their counter keeps
        // its initial value.
        if (cutoffs.task_logs) KESTRO_TRY(add(counts.task_logs, sql::task_logs_expired_count_sql(dialect_of(c), *cutoffs.task_logs)));
        if (cutoffs.task_metrics)
            KESTRO_TRY(add(counts.task_metrics, sql::task_metrics_expired_count_sql(dialect_of(c), *cutoffs.task_metrics)));
        if (cutoffs.job_errors)
            KESTRO_TRY(add(counts.job_errors, sql::job_errors_expired_count_sql(dialect_of(c), *cutoffs.job_errors)));
        return counts;
    });
}

}  // namespace kestro::sql_store
