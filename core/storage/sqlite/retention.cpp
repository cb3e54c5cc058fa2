// Retention purges: batched deletes of old archive rows, dead letters, errors, metrics and logs.
#include "core/storage/purge_routine.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/history_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {

constexpr auto kSqlite = sql::Dialect::Sqlite;
constexpr std::size_t kChildChunk = 450;

using IdDelete = std::function<Result<std::uint64_t>(SqliteConnection&, std::vector<std::string>)>;

// One batch: select at most one batch of ids, delete them, in one immediate transaction.
Result<std::uint64_t> purge_batch(SqliteStorage& store, const sql::Statement& select_ids, const IdDelete& remove) {
    return in_write(store, TxKind::Immediate, [&](SqliteConnection& c) -> Result<std::uint64_t> {
        auto ids = query_as(c, select_ids, sql::read_text_cell);
        if (!ids) return error_of(std::move(ids).error());
        return remove(c, std::move(*ids));
    });
}

IdDelete delete_by(sql::Statement (*statement)(sql::Dialect, sql::IdList)) {
    return [statement](SqliteConnection& c, std::vector<std::string> ids) -> Result<std::uint64_t> {
        auto n = exec(c, statement(kSqlite, std::move(ids)));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    };
}

IdDelete delete_archived(bool with_history) {
    return [with_history](SqliteConnection& c, std::vector<std::string> ids) {
        return SqliteStorage::delete_archived_jobs(c, ids, with_history);
    };
}

Result<std::uint64_t> run_purge(SqliteStorage& store, const std::function<sql::Statement()>& select_ids,
                                const IdDelete& remove) {
    return purge::run([&] { return purge_batch(store, select_ids(), remove); });
}

Result<std::int64_t> count_of(SqliteConnection& c, const sql::Statement& s) {
    auto n = query_one(c, s, sql::read_count_cell);
    if (!n) return error_of(std::move(n).error());
    return n->value_or(0);
}

}  // namespace

Result<std::uint64_t> SqliteStorage::delete_archived_jobs(SqliteConnection& c, const std::vector<std::string>& ids,
                                                          bool with_history) {
    if (ids.empty()) return 0;
    auto chunks = [&](auto&& each) -> Status {
        for (std::size_t start = 0; start < ids.size(); start += kChildChunk) {
            const auto end = std::min(ids.size(), start + kChildChunk);
            KESTRO_TRY(each(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                     ids.begin() + static_cast<std::ptrdiff_t>(end))));
        }
        return {};
    };
    KESTRO_TRY(chunks([&](std::vector<std::string> chunk) -> Status {
        KESTRO_TRY(exec(c, sql::job_dependencies_delete_by_jobs_sql(kSqlite, chunk)));
        KESTRO_TRY(exec(c, sql::replay_history_delete_by_original_ids_sql(kSqlite, std::move(chunk))));
        return {};
    }));
    if (with_history)
        KESTRO_TRY(chunks([&](std::vector<std::string> chunk) -> Status {
            KESTRO_TRY(exec(c, sql::job_errors_delete_by_job_ids_sql(kSqlite, chunk)));
            KESTRO_TRY(exec(c, sql::task_logs_delete_by_job_ids_sql(kSqlite, chunk)));
            KESTRO_TRY(exec(c, sql::task_metrics_delete_by_job_ids_sql(kSqlite, std::move(chunk))));
            return {};
        }));
    auto deleted = exec(c, sql::archived_jobs_delete_by_ids_sql(kSqlite, ids));
    if (!deleted) return error_of(std::move(deleted).error());
    return static_cast<std::uint64_t>(*deleted);
}

Result<std::uint64_t> SqliteStorage::purge_completed(std::int64_t cutoff) {
    return run_purge(*this, [&] { return sql::archived_jobs_expired_ids_by_status_select_sql(kSqlite, cutoff); },
                     delete_archived(true));
}

Result<std::uint64_t> SqliteStorage::purge_dead(std::int64_t cutoff, const Namespace& ns) {
    return run_purge(*this, [&] { return sql::dead_letter_expired_ids_select_sql(kSqlite, cutoff, ns); },
                     delete_by(sql::dead_letter_delete_by_ids_sql));
}

Result<std::uint64_t> SqliteStorage::purge_job_errors(std::int64_t cutoff) {
    return run_purge(*this, [&] { return sql::job_errors_expired_ids_select_sql(kSqlite, cutoff); },
                     delete_by(sql::job_errors_delete_by_ids_sql));
}

Result<std::uint64_t> SqliteStorage::purge_metrics(std::int64_t cutoff) {
    return run_purge(*this, [&] { return sql::task_metrics_expired_ids_select_sql(kSqlite, cutoff); },
                     delete_by(sql::task_metrics_delete_by_ids_sql));
}

Result<std::uint64_t> SqliteStorage::purge_task_logs(std::int64_t cutoff) {
    return run_purge(*this, [&] { return sql::task_logs_expired_ids_select_sql(kSqlite, cutoff); },
                     delete_by(sql::task_logs_delete_by_ids_sql));
}

Result<std::uint64_t> SqliteStorage::purge_completed_with_ttl(std::optional<std::int64_t> cutoff) {
    const std::int64_t now = now_ms();
    std::uint64_t total = 0;
    if (cutoff) {
        auto first = run_purge(*this, [&] { return sql::archived_jobs_expired_ids_no_ttl_select_sql(kSqlite, *cutoff); },
                               delete_archived(false));
        if (!first) return first;
        total += *first;
    }
    auto own = run_purge(*this, [&] { return sql::archived_jobs_expired_ids_own_ttl_select_sql(kSqlite, now); },
                         delete_archived(false));
    if (!own) return own;
    return total + *own;
}

Result<std::uint64_t> SqliteStorage::purge_dead_with_ttl(std::optional<std::int64_t> cutoff) {
    const std::int64_t now = now_ms();
    std::uint64_t total = 0;
    if (cutoff) {
        auto first = run_purge(*this, [&] { return sql::dead_letter_expired_ids_no_ttl_select_sql(kSqlite, *cutoff); },
                               delete_by(sql::dead_letter_delete_by_ids_sql));
        if (!first) return first;
        total += *first;
    }
    auto own = run_purge(*this, [&] { return sql::dead_letter_expired_ids_own_ttl_select_sql(kSqlite, now); },
                         delete_by(sql::dead_letter_delete_by_ids_sql));
    if (!own) return own;
    return total + *own;
}

Result<RetentionCounts> SqliteStorage::retention_counts(const RetentionCutoffs& cutoffs, std::int64_t now) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<RetentionCounts> {
        RetentionCounts counts;
        auto add = [&](std::int64_t& into, const sql::Statement& s) -> Status {
            auto n = count_of(c, s);
            if (!n) return error_of(std::move(n).error());
            into = saturating_add(into, *n);
            return {};
        };
        if (cutoffs.archived_jobs)
            KESTRO_TRY(add(counts.archived_jobs, sql::archived_jobs_expired_count_no_ttl_sql(kSqlite, *cutoffs.archived_jobs)));
        KESTRO_TRY(add(counts.archived_jobs, sql::archived_jobs_expired_count_own_ttl_sql(kSqlite, now)));
        if (cutoffs.dead_letter)
            KESTRO_TRY(add(counts.dead_letter, sql::dead_letter_expired_count_no_ttl_sql(kSqlite, *cutoffs.dead_letter)));
        KESTRO_TRY(add(counts.dead_letter, sql::dead_letter_expired_count_own_ttl_sql(kSqlite, now)));
        if (cutoffs.task_logs) KESTRO_TRY(add(counts.task_logs, sql::task_logs_expired_count_sql(kSqlite, *cutoffs.task_logs)));
        if (cutoffs.task_metrics)
            KESTRO_TRY(add(counts.task_metrics, sql::task_metrics_expired_count_sql(kSqlite, *cutoffs.task_metrics)));
        if (cutoffs.job_errors)
            KESTRO_TRY(add(counts.job_errors, sql::job_errors_expired_count_sql(kSqlite, *cutoffs.job_errors)));
        return counts;
    });
}

}  // namespace kestro::sqlite
