// Dead letters: retry, delete, listings, purge by task and the auto-retry candidates.
#include <nlohmann/json.hpp>

#include "core/storage/job_notes.hpp"
#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {

constexpr auto kSqlite = sql::Dialect::Sqlite;

}  // namespace

Result<std::string> SqliteStorage::retry_dead(const std::string& dead_id, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::string> {
        // The namespace is part of the read: a namespaced queue never retries another's entry.
        auto entry = query_one(c, sql::dead_letter_by_id_select_sql(kSqlite, dead_id, ns), sql::read_dead_letter_retry);
        if (!entry) return error_of(std::move(entry).error());
        if (!*entry || (ns && (*entry)->namespace_ != ns)) return error_of(QueueError::JobNotFound{dead_id});
        DeadJobEntry& e = **entry;
        NewJob request;
        request.queue = e.queue;
        request.task_name = e.task_name;
        request.payload = std::move(e.payload);
        request.priority = e.priority;
        request.max_retries = e.max_retries;
        request.timeout_ms = e.timeout_ms;
        request.result_ttl_ms = e.result_ttl_ms;
        request.namespace_ = e.namespace_;
        request.notes = e.notes;
        request.metadata = dlq_retried_metadata(e);
        request.scheduled_at = now_ms();
        Job job = Job::from_new(std::move(request));
        return in_transaction(c, TxKind::Deferred, [&]() -> Result<std::string> {
            KESTRO_TRY(insert_job_with_dependencies(c, job, {}));
            auto removed = exec(c, sql::dead_letter_delete_by_id_sql(kSqlite, dead_id));
            if (!removed) return error_of(std::move(removed).error());
            if (*removed == 0) return error_of(QueueError::JobNotFound{dead_id});
            return job.id;
        });
    });
}

Result<bool> SqliteStorage::delete_dead(const std::string& dead_id, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<bool> {
        auto removed = exec(c, sql::dead_letter_delete_filtered_sql(kSqlite, dead_id, ns));
        if (!removed) return error_of(std::move(removed).error());
        return *removed > 0;
    });
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters(std::int64_t limit, std::int64_t offset,
                                                              const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::dead_letters_select_sql(kSqlite, ns, limit, offset), sql::read_dead_letter_listing);
    });
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_after(std::int64_t limit,
                                                                    const std::optional<KeysetCursor>& cursor,
                                                                    const Namespace& ns) {
    if (limit < 1) return std::vector<DeadJobEntry>{};
    std::optional<sql::KeysetPosition> after;
    if (cursor) after = sql::KeysetPosition{cursor->sort_value, cursor->id};
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::dead_letters_after_select_sql(kSqlite, after, ns, limit), sql::read_dead_letter_listing);
    });
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dead_letters_by_task(const std::string& task_name, std::int64_t limit,
                                                                      std::int64_t offset, const Namespace& ns) {
    if (limit < 1) return std::vector<DeadJobEntry>{};
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c,
                        sql::dead_letters_by_task_select_sql(kSqlite, task_name, ns, limit, std::max<std::int64_t>(offset, 0)),
                        sql::read_dead_letter_listing);
    });
}

Result<std::uint64_t> SqliteStorage::purge_dead_by_task(const std::string& task_name, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::uint64_t> {
        auto removed = exec(c, sql::dead_letter_delete_by_task_sql(kSqlite, task_name, ns));
        if (!removed) return error_of(std::move(removed).error());
        return static_cast<std::uint64_t>(*removed);
    });
}

Result<std::vector<DeadJobEntry>> SqliteStorage::dlq_auto_retry_candidates(std::int64_t cutoff, std::int32_t ceiling,
                                                                           const Namespace& ns,
                                                                           const std::vector<std::string>& queues,
                                                                           std::int64_t limit) {
    // Shed entries are never retried; a queue without a namespace retries only entries without one.
    const sql::AutoRetryCandidates query{cutoff, ceiling, queues, false, ns, limit};
    return with_connection(*this, [&](SqliteConnection& c) {
        return query_as(c, sql::dlq_auto_retry_candidates_select_sql(kSqlite, query), sql::read_dead_letter_listing);
    });
}

}  // namespace kestro::sqlite
