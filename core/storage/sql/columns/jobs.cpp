/*
 * Holds the select lists over `jobs` and turns fetched rows into structs by position. A list and
 * its reader form a pair: the reader consumes cells in the list's order, so a change to one needs
 * the same change in the other. Full records pass through read_job, which lets read_job_columns
 * fill the shared leading part before it reads the last two cells. Cell errors gather in the
 * RowReader and are checked once at the end, so a half-filled struct is not returned.
 */
#include "core/storage/sql/columns/jobs.hpp"

#include <array>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace {

using namespace jobs_col;

// Not decodable by read_job: the 25th column here is topic, where kRecord has debounce_key.
constexpr std::array kRow = {id,           queue,       task_name,  payload,     status,           priority,
                             created_at,   scheduled_at, started_at, completed_at, retry_count,     max_retries,
                             result,       error,       timeout_ms, unique_key,  progress,         metadata,
                             notes,        cancel_requested, expires_at, result_ttl_ms, namespace_, has_deps,
                             topic,        subscription_name, debounce_key};

constexpr std::array kRecord = {id,           queue,       task_name,  payload,      status,       priority,
                                created_at,   scheduled_at, started_at, completed_at, retry_count, max_retries,
                                result,       error,       timeout_ms, unique_key,   progress,     metadata,
                                notes,        cancel_requested, expires_at, result_ttl_ms, namespace_, has_deps,
                                debounce_key};

constexpr std::array kNoPayload = {id,          queue,        task_name,   status,       priority,
                                   created_at,  scheduled_at, started_at,  completed_at, retry_count,
                                   max_retries, error,        timeout_ms,  unique_key,   progress,
                                   metadata,    notes,        cancel_requested, expires_at, result_ttl_ms,
                                   namespace_,  has_deps,     debounce_key};

constexpr std::array kCancelFlag = {cancel_requested, namespace_};
constexpr std::array kState = {status, retry_count, namespace_};
constexpr std::array kQueueStatus = {queue, status};
constexpr std::array kTopicSubscription = {topic, subscription_name};
constexpr std::array kTopicSubscriptionStatus = {topic, subscription_name, status};

// The sizes catch an added or dropped column but not two swapped ones. 27 is the record plus topic
// and subscription_name; 23 is the record less payload and result.
static_assert(kRow.size() == 27 && kRecord.size() == 25 && kNoPayload.size() == 23);

Result<Job> read_job(const Row& row, bool with_payload) {
    RowReader r(row, with_payload ? kRecord.size() : kNoPayload.size());
    Job job;
    read_job_columns(r, job, with_payload);
    // Must come after read_job_columns, which has consumed 23 cells with payload or 21 without;
    // these two complete the declared 25 or 23.
    job.has_deps = r.boolean();
    job.debounce_key = r.opt_text();
    KESTRO_TRY(r.status());
    return job;
}


}  // namespace

void read_job_columns(RowReader& r, Job& job, bool with_payload) {
    job.id = r.text();
    job.queue = r.text();
    job.task_name = r.text();
    // The read itself is skipped, not just the assignment: without payload the fourth cell is
    // status, and a blob read here would shift every later field.
    if (with_payload) job.payload = r.blob();
    job.status = job_status_from_code(r.i32());
    job.priority = r.i32();
    job.created_at = r.i64();
    job.scheduled_at = r.i64();
    job.started_at = r.opt_i64();
    job.completed_at = r.opt_i64();
    job.retry_count = r.i32();
    job.max_retries = r.i32();
    if (with_payload) job.result = r.opt_blob();
    job.error = r.opt_text();
    job.timeout_ms = r.i64();
    job.unique_key = r.opt_text();
    job.progress = r.opt_i32();
    job.metadata = r.opt_text();
    job.notes = r.opt_text();
    // An integer column, not a boolean one: any non-zero value means a cancel was requested.
    job.cancel_requested = r.i32() != 0;
    job.expires_at = r.opt_i64();
    job.result_ttl_ms = r.opt_i64();
    job.namespace_ = r.opt_text();
}

// The spans returned here view constexpr arrays with static storage, so callers may keep them
// without copying.
std::span<const Column> jobs_row_columns() { return kRow; }
std::span<const Column> jobs_job_record_columns() { return kRecord; }
std::span<const Column> jobs_no_payload_columns() { return kNoPayload; }
std::span<const Column> jobs_cancel_requested_namespace_columns() { return kCancelFlag; }
std::span<const Column> jobs_status_retry_count_namespace_columns() { return kState; }

Expr jobs_id_count() { return count_of(id); }

// The plain columns before the count must match the GROUP BY list of the same query; for the next
// list that is jobs_queue_status_columns().
std::vector<Expr> jobs_status_count_columns() { return {col(status), jobs_id_count()}; }
std::vector<Expr> jobs_queue_status_count_columns() { return {col(queue), col(status), jobs_id_count()}; }
std::span<const Column> jobs_queue_status_columns() { return kQueueStatus; }

std::vector<Expr> jobs_topic_subscription_min_created_at_columns() {
    return {col(topic), col(subscription_name), min_of(created_at)};
}
std::span<const Column> jobs_topic_subscription_name_columns() { return kTopicSubscription; }
std::vector<Expr> jobs_topic_subscription_status_count_columns() {
    return {col(topic), col(subscription_name), col(status), jobs_id_count()};
}
std::span<const Column> jobs_topic_subscription_status_columns() { return kTopicSubscriptionStatus; }

Result<Job> read_job_record(const Row& row) { return read_job(row, true); }
Result<Job> read_job_no_payload(const Row& row) { return read_job(row, false); }

Result<JobCancelFlag> read_job_cancel_flag(const Row& row) {
    RowReader r(row, kCancelFlag.size());
    JobCancelFlag out;
    out.cancel_requested = r.i32() != 0;
    out.namespace_ = r.opt_text();
    KESTRO_TRY(r.status());
    return out;
}

Result<JobStateRow> read_job_state(const Row& row) {
    RowReader r(row, kState.size());
    JobStateRow out;
    // Stays a raw integer, whereas read_job_columns converts the code with job_status_from_code.
    out.status = r.i32();
    out.retry_count = r.i32();
    out.namespace_ = r.opt_text();
    KESTRO_TRY(r.status());
    return out;
}

Result<StatusCount> read_status_count(const Row& row) {
    // The width is a literal because the select list is a vector built on each call; change it
    // together with jobs_status_count_columns().
    RowReader r(row, 2);
    StatusCount out;
    out.status = r.i32();
    out.count = r.i64();
    KESTRO_TRY(r.status());
    return out;
}

Result<QueueStatusCount> read_queue_status_count(const Row& row) {
    RowReader r(row, 3);
    QueueStatusCount out;
    out.queue = r.text();
    out.status = r.i32();
    out.count = r.i64();
    KESTRO_TRY(r.status());
    return out;
}

Result<SubscriptionOldestPending> read_subscription_oldest_pending(const Row& row) {
    RowReader r(row, 3);
    SubscriptionOldestPending out;
    out.topic = r.opt_text();
    // Read as required text, unlike topic, so the query has to leave out jobs without a
    // subscription name or the read fails.
    out.subscription_name = r.text();
    out.oldest_created_at = r.opt_i64();
    KESTRO_TRY(r.status());
    return out;
}

Result<SubscriptionStatusCount> read_subscription_status_count(const Row& row) {
    // Four cells: the three grouping columns in their GROUP BY order, then the count.
    RowReader r(row, 4);
    SubscriptionStatusCount out;
    out.topic = r.opt_text();
    out.subscription_name = r.text();
    out.status = r.i32();
    out.count = r.i64();
    KESTRO_TRY(r.status());
    return out;
}

}  // namespace kestro::sql
