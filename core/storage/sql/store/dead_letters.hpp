/*
 * Lists dead-letter entries, removes them, and turns one back into a live job. Retry is the only
 * path that touches two tables: it reads the entry, builds a fresh job from its fields, then
 * inserts that job and deletes the entry in one transaction. The listings share one row reader and
 * differ in how they page and filter, and the auto-retry query only selects entries. Deletes
 * report what they removed, so an entry that is absent shows up as false or a zero count, whereas
 * retry reports it as JobNotFound.
 */
#pragma once
// Dead letters: retry, delete, listings, purge by task and the auto-retry candidates, on both SQL
// stores. The dead-letter move itself is an ending (endings.hpp).
#include <algorithm>

#include "core/storage/job_notes.hpp"
#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/fragments/dead_letter.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/store/enqueue.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {


// Returns the id of the newly inserted job, not dead_id. The entry is read before the transaction
// opens, so the delete inside it has to confirm that the entry was still there.
template <class Store>
Result<std::string> retry_dead(Store& store, const std::string& dead_id, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Result<std::string> {
        // The namespace is part of the read: a namespaced queue never retries another's entry.
        auto entry = query_one(c, sql::dead_letter_by_id_select_sql(dialect_of(c), dead_id, ns), sql::read_dead_letter_retry);
        if (!entry) return error_of(std::move(entry).error());
        if (!*entry || (ns && (*entry)->namespace_ != ns)) return error_of(QueueError::JobNotFound{dead_id});
        DeadJobEntry& e = **entry;
        // Only the fields set here are carried over from the entry; whatever else NewJob holds
        // keeps its default.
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
        // Runs after the payload was moved out of e, so the metadata must not be derived from
        // e.payload.
        request.metadata = dlq_retried_metadata(e);
        // Due immediately: the retried job does not take over a schedule from the entry.
        request.scheduled_at = now_ms();
        Job job = Job::from_new(std::move(request));
        // Insert and delete commit together; apart, a crash between them could leave both the job
        // and its entry, and the entry could then be retried again.
        return write_tx(c, [&]() -> Result<std::string> {
            // The empty list means the retried job waits on no other job.
            KESTRO_TRY(insert_job_with_dependencies(c, job, {}));
            auto removed = exec(c, sql::dead_letter_delete_by_id_sql(dialect_of(c), dead_id));
            if (!removed) return error_of(std::move(removed).error());
            // Another retry or a delete removed the entry after the read above. Failing inside the
            // transaction, rather than returning the id, keeps two concurrent retries from both
            // yielding a job.
            if (*removed == 0) return error_of(QueueError::JobNotFound{dead_id});
            return job.id;
        });
    });
}

template <class Store>
Result<bool> delete_dead(Store& store, const std::string& dead_id, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Result<bool> {
        // The namespace goes into the DELETE, so an entry outside it counts as not removed and the
        // caller sees false.
        auto removed = exec(c, sql::dead_letter_delete_filtered_sql(dialect_of(c), dead_id, ns));
        if (!removed) return error_of(std::move(removed).error());
        return *removed > 0;
    });
}

// Pages by offset: entries removed or added between two calls shift the later pages, which
// dead_letters_after avoids by continuing from a position.
template <class Store>
Result<std::vector<DeadJobEntry>> dead_letters(Store& store, std::int64_t limit, std::int64_t offset,
                                                              const Namespace& ns) {
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::dead_letters_select_sql(dialect_of(c), ns, limit, offset), sql::read_dead_letter_listing);
    });
}

template <class Store>
Result<std::vector<DeadJobEntry>> dead_letters_after(Store& store, std::int64_t limit,
                                                                    const std::optional<KeysetCursor>& cursor,
                                                                    const Namespace& ns) {
    // A limit of zero or less yields an empty page without a query.
    if (limit < 1) return std::vector<DeadJobEntry>{};
    std::optional<sql::KeysetPosition> after;
    // Without a cursor the listing starts at its first page. The position pairs the sort value
    // with the id, so entries sharing a sort value are still told apart at a page boundary.
    if (cursor) after = sql::KeysetPosition{cursor->sort_value, cursor->id};
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::dead_letters_after_select_sql(dialect_of(c), after, ns, limit), sql::read_dead_letter_listing);
    });
}

template <class Store>
Result<std::vector<DeadJobEntry>> dead_letters_by_task(Store& store, const std::string& task_name, std::int64_t limit,
                                                                      std::int64_t offset, const Namespace& ns) {
    if (limit < 1) return std::vector<DeadJobEntry>{};
    return with_conn(store, [&](auto& c) {
        // A negative offset is raised to 0, so -5 reads from the first entry.
        return query_as(c,
                        sql::dead_letters_by_task_select_sql(dialect_of(c), task_name, ns, limit, std::max<std::int64_t>(offset, 0)),
                        sql::read_dead_letter_listing);
    });
}

template <class Store>
Result<std::uint64_t> purge_dead_by_task(Store& store, const std::string& task_name, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Result<std::uint64_t> {
        auto removed = exec(c, sql::dead_letter_delete_by_task_sql(dialect_of(c), task_name, ns));
        if (!removed) return error_of(std::move(removed).error());
        // The number of entries deleted; 0 when the task has none, which is not an error.
        return static_cast<std::uint64_t>(*removed);
    });
}

// Selecting a candidate does not reserve it, so two callers may receive the same entry; the delete
// count checked in retry_dead decides which of them gets it.
template <class Store>
Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(Store& store, std::int64_t cutoff, std::int32_t ceiling,
                                                                           const Namespace& ns,
                                                                           const std::vector<std::string>& queues,
                                                                           std::int64_t limit) {
    // Shed entries are never retried; a queue without a namespace retries only entries without one.
    const sql::AutoRetryCandidates query{cutoff, ceiling, queues, false, ns, limit};
    return with_conn(store, [&](auto& c) {
        return query_as(c, sql::dlq_auto_retry_candidates_select_sql(dialect_of(c), query), sql::read_dead_letter_listing);
    });
}

}  // namespace kestro::sql_store

