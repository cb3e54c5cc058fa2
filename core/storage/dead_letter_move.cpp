#include "core/storage/dead_letter_move.hpp"

#include "core/model/job_status.hpp"
#include "core/storage/job_notes.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro {

DeadJobEntry dead_letter_entry(const Job& job, std::string id, const std::string& error,
                               const std::optional<std::string>& marker, bool shed, std::int64_t failed_at) {
    DeadJobEntry e;
    e.id = std::move(id);
    e.original_job_id = job.id;
    e.queue = job.queue;
    e.task_name = job.task_name;
    e.payload = job.payload;
    e.error = error;
    e.retry_count = job.retry_count;
    e.failed_at = failed_at;
    e.metadata = marker ? marker : job.metadata;
    e.notes = job.notes;
    e.priority = job.priority;
    e.max_retries = job.max_retries;
    e.timeout_ms = job.timeout_ms;
    e.result_ttl_ms = job.result_ttl_ms;
    e.namespace_ = job.namespace_;
    e.dlq_retry_count = dlq_retry_count_from_metadata(job.metadata);
    e.shed = shed;
    e.origin_job_id = origin_job_id(job);
    if (marker) e.job_metadata = job.metadata;
    return e;
}

Status move_to_dead_letter_sqlite(sqlite::SqliteStorage& store, const Job& job, const std::string& error,
                                  const std::optional<std::string>& marker, bool shed,
                                  const std::optional<EndingFence>& fence) {
    using namespace sqlite;
    const std::int64_t failed_at = now_ms();
    const DeadJobEntry entry = dead_letter_entry(job, uuid_v7(), error, marker, shed, failed_at);
    const auto delivery = subscription_from_notes(job.notes);
    sql::OptText topic, subscription;
    if (delivery) {
        topic = delivery->first;
        subscription = delivery->second;
    }
    return in_write(store, TxKind::Immediate, [&](SqliteConnection& c) -> Status {
        Job ended;
        if (fence) {
            auto row = fenced_job(c, job.id, *fence, std::nullopt);
            if (!row) return std::unexpected(std::move(row).error());
            ended = std::move(*row);
        } else {
            auto row = live_job(c, job.id);
            if (!row) return std::unexpected(std::move(row).error());
            // A job another path already ended must not be counted dead a second time.
            if (!*row || is_terminal((*row)->status)) return {};
            ended = std::move(**row);
        }
        KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::DeadLetterRow::from_entry(entry, topic, subscription)))));
        ended.error = error;
        const Namespace job_ns = ended.namespace_;
        KESTRO_TRY(end_job(c, std::move(ended), JobStatus::Dead, failed_at));
        // In the same transaction, so that no crash can leave the dependents waiting for ever.
        return end_dependents(c, job.id, "dependency failed", job_ns, failed_at);
    });
}

}  // namespace kestro
