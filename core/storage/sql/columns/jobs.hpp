#pragma once
// The columns of `jobs`, its select lists in the fixed orders the row readers decode, and those readers.
// Every statement over `jobs` names its columns through these constants, so a select list and the
// reader that decodes it cannot disagree on order or width.
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <vector>

#include "core/model/job.hpp"
#include "core/storage/sql/builder/expr.hpp"
#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace jobs_col {
inline constexpr std::string_view kTable = "jobs";
inline constexpr Column id{kTable, "id"};
inline constexpr Column queue{kTable, "queue"};
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column payload{kTable, "payload"};
inline constexpr Column status{kTable, "status"};
inline constexpr Column priority{kTable, "priority"};
inline constexpr Column created_at{kTable, "created_at"};
inline constexpr Column scheduled_at{kTable, "scheduled_at"};
inline constexpr Column started_at{kTable, "started_at"};
inline constexpr Column completed_at{kTable, "completed_at"};
inline constexpr Column retry_count{kTable, "retry_count"};
inline constexpr Column max_retries{kTable, "max_retries"};
inline constexpr Column result{kTable, "result"};
inline constexpr Column error{kTable, "error"};
inline constexpr Column timeout_ms{kTable, "timeout_ms"};
inline constexpr Column unique_key{kTable, "unique_key"};
inline constexpr Column progress{kTable, "progress"};
inline constexpr Column metadata{kTable, "metadata"};
inline constexpr Column notes{kTable, "notes"};
inline constexpr Column cancel_requested{kTable, "cancel_requested"};
inline constexpr Column expires_at{kTable, "expires_at"};
inline constexpr Column result_ttl_ms{kTable, "result_ttl_ms"};
inline constexpr Column namespace_{kTable, "namespace"};
inline constexpr Column has_deps{kTable, "has_deps"};
inline constexpr Column topic{kTable, "topic"};
inline constexpr Column subscription_name{kTable, "subscription_name"};
inline constexpr Column debounce_key{kTable, "debounce_key"};
}  // namespace jobs_col

// Full-row lists: every column (27, the default of a composed select, never rendered by a running
// statement), the `Job` record (25), and the record less payload and result (23).
std::span<const Column> jobs_row_columns();
std::span<const Column> jobs_job_record_columns();
std::span<const Column> jobs_no_payload_columns();

// Small lists of the state reads.
std::span<const Column> jobs_cancel_requested_namespace_columns();
std::span<const Column> jobs_status_retry_count_namespace_columns();

// Grouped-count select lists and their GROUP BY lists.
Expr jobs_id_count();                                         // count(jobs.id)
std::vector<Expr> jobs_status_count_columns();                // status, count(id)
std::vector<Expr> jobs_queue_status_count_columns();          // queue, status, count(id)
std::span<const Column> jobs_queue_status_columns();          // GROUP BY queue, status
std::vector<Expr> jobs_topic_subscription_min_created_at_columns();  // topic, subscription_name, min(created_at)
std::span<const Column> jobs_topic_subscription_name_columns();      // GROUP BY topic, subscription_name
std::vector<Expr> jobs_topic_subscription_status_count_columns();    // topic, subscription_name, status, count(id)
std::span<const Column> jobs_topic_subscription_status_columns();    // GROUP BY topic, subscription_name, status

// Row readers. Each checks the width of the row, NULL in a required position, the type of each
// value and UTF-8 of each text, and fails the whole read with QueueError::Storage.

// The 23 columns the jobs table and the archive share (the 21 without payload and result), in list
// order, into `job`; errors collect in `r`.
void read_job_columns(RowReader& r, Job& job, bool with_payload);

// 25 columns into a `Job`.
Result<Job> read_job_record(const Row& row);
// 23 columns into a `Job` with an empty payload and no result.
Result<Job> read_job_no_payload(const Row& row);

struct JobCancelFlag {
    bool cancel_requested = false;
    std::optional<std::string> namespace_;
};
Result<JobCancelFlag> read_job_cancel_flag(const Row& row);

struct JobStateRow {
    std::int32_t status = 0;  // the stored code, as read
    std::int32_t retry_count = 0;
    std::optional<std::string> namespace_;
};
Result<JobStateRow> read_job_state(const Row& row);

// Per-status counts of `jobs`, and of `archived_jobs` (the same shape). COUNT(*) alone is read with
// read_count_cell (statements/select_shapes.hpp).
struct StatusCount {
    std::int32_t status = 0;
    std::int64_t count = 0;
};
Result<StatusCount> read_status_count(const Row& row);

struct QueueStatusCount {
    std::string queue;
    std::int32_t status = 0;
    std::int64_t count = 0;
};
Result<QueueStatusCount> read_queue_status_count(const Row& row);

// Backlog rows of topic subscriptions. A job may carry a subscription without a topic (notes written
// by hand or by an older writer); such a row reads with the topic absent rather than failing the
// whole statistics read.
struct SubscriptionOldestPending {
    std::optional<std::string> topic;
    std::string subscription_name;
    std::optional<std::int64_t> oldest_created_at;
};
Result<SubscriptionOldestPending> read_subscription_oldest_pending(const Row& row);

struct SubscriptionStatusCount {
    std::optional<std::string> topic;
    std::string subscription_name;
    std::int32_t status = 0;
    std::int64_t count = 0;
};
Result<SubscriptionStatusCount> read_subscription_status_count(const Row& row);

// Reads every row with `read`; the first failing row fails the whole result.
template <class F>
auto read_rows(const std::vector<Row>& rows, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
    std::vector<typename std::invoke_result_t<F, const Row&>::value_type> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        auto v = read(r);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace kestro::sql
