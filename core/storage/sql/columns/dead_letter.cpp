/*
 * Defines the dead-letter select lists and the readers for the rows they produce. Retry and
 * listing rows share `read_entry`, which reads by position and uses a flag to include or pass over
 * the two columns that only the retry list has. The per-subscription counts have their own
 * three-column reader.
 */
#include "core/storage/sql/columns/dead_letter.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace {

using namespace dead_letter;

constexpr Column kFullRow[] = {id,       original_job_id, queue,           task_name,   payload,       error,
                               retry_count, failed_at,    metadata,        notes,       priority,      max_retries,
                               timeout_ms, result_ttl_ms, namespace_,      dlq_retry_count, topic,     subscription_name,
                               shed,     origin_job_id,   job_metadata};

// Must stay in step with `read_entry`: the shorter list below is this one without payload and
// job_metadata, in the same order.
constexpr Column kRetry[] = {id,       original_job_id, queue,      task_name,     payload,    error,
                             retry_count, failed_at,    metadata,   notes,         priority,   max_retries,
                             timeout_ms, result_ttl_ms, namespace_, dlq_retry_count, origin_job_id, job_metadata};

constexpr Column kNoPayload[] = {id,        original_job_id, queue,         task_name,  error,
                                 retry_count, failed_at,     metadata,      notes,      priority,
                                 max_retries, timeout_ms,    result_ttl_ms, namespace_, dlq_retry_count,
                                 origin_job_id};

// Serves as the GROUP BY list of the counts, so it must name the same two columns as the count
// select list.
constexpr Column kTopicSubscription[] = {topic, subscription_name};

Result<DeadJobEntry> read_entry(const Row& row, bool with_payload) {
    RowReader r(row, with_payload ? std::size(kRetry) : std::size(kNoPayload));
    DeadJobEntry e;
    e.id = r.text();
    e.original_job_id = r.text();
    e.queue = r.text();
    e.task_name = r.text();
    // In a listing row the error follows task_name directly. Reading a payload there would take
    // the error's column and shift every later read by one.
    if (with_payload) e.payload = r.blob();
    e.error = r.opt_text();
    e.retry_count = r.i32();
    e.failed_at = r.i64();
    e.metadata = r.opt_text();
    e.notes = r.opt_text();
    e.priority = r.i32();
    e.max_retries = r.i32();
    e.timeout_ms = r.i64();
    e.result_ttl_ms = r.opt_i64();
    e.namespace_ = r.opt_text();
    e.dlq_retry_count = r.i32();
    e.origin_job_id = r.opt_text();
    // Also conditional: a listing row ends at origin_job_id, its 16th column, while a retry row
    // has job_metadata as its 18th.
    if (with_payload) e.job_metadata = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return e;
}

}  // namespace

std::span<const Column> dead_letter_full_row_columns_sql() { return kFullRow; }
std::span<const Column> dead_letter_retry_columns_sql() { return kRetry; }
std::span<const Column> dead_letter_no_payload_columns_sql() { return kNoPayload; }
std::span<const Column> dead_letter_topic_subscription_name_columns_sql() { return kTopicSubscription; }
Expr dead_letter_id_count_sql() { return count_of(id); }

std::vector<Expr> dead_letter_topic_subscription_name_count_columns_sql() {
    return {col(topic), col(subscription_name), dead_letter_id_count_sql()};
}

Result<DeadJobEntry> read_dead_letter_retry(const Row& row) { return read_entry(row, true); }
Result<DeadJobEntry> read_dead_letter_listing(const Row& row) { return read_entry(row, false); }

Result<SubscriptionDeadCount> read_subscription_dead_count(const Row& row) {
    // The width is written out because the select list is built at run time: topic,
    // subscription_name and the count, in that order.
    RowReader r(row, 3);
    SubscriptionDeadCount out;
    // Topic is read as optional while subscription_name is not, so only the topic has an absent
    // state in the result.
    out.topic = r.opt_text();
    out.subscription_name = r.text();
    out.count = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
