#pragma once
// Column references, select lists and row readers of `dead_letter`.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/dead_job_entry.hpp"
#include "core/storage/sql/builder/expr.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql::dead_letter {

inline constexpr std::string_view kTable = "dead_letter";

inline constexpr Column id{kTable, "id"};
inline constexpr Column original_job_id{kTable, "original_job_id"};
inline constexpr Column queue{kTable, "queue"};
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column payload{kTable, "payload"};
inline constexpr Column error{kTable, "error"};
inline constexpr Column retry_count{kTable, "retry_count"};
inline constexpr Column failed_at{kTable, "failed_at"};
inline constexpr Column metadata{kTable, "metadata"};
inline constexpr Column notes{kTable, "notes"};
inline constexpr Column priority{kTable, "priority"};
inline constexpr Column max_retries{kTable, "max_retries"};
inline constexpr Column timeout_ms{kTable, "timeout_ms"};
inline constexpr Column result_ttl_ms{kTable, "result_ttl_ms"};
inline constexpr Column namespace_{kTable, "namespace"};
inline constexpr Column dlq_retry_count{kTable, "dlq_retry_count"};
inline constexpr Column topic{kTable, "topic"};
inline constexpr Column subscription_name{kTable, "subscription_name"};
inline constexpr Column shed{kTable, "shed"};
inline constexpr Column origin_job_id{kTable, "origin_job_id"};
inline constexpr Column job_metadata{kTable, "job_metadata"};

}  // namespace kestro::sql::dead_letter

namespace kestro::sql {

// Every column (21): the default list of a composed dead-letter select, never read as such.
std::span<const Column> dead_letter_full_row_columns_sql();
// Less topic, subscription_name and shed (18): what retry_dead reads.
std::span<const Column> dead_letter_retry_columns_sql();
// The retry list less payload and job_metadata (16): the listings and the auto-retry candidates.
std::span<const Column> dead_letter_no_payload_columns_sql();
// topic, subscription_name, count(id) and its GROUP BY list: the per-subscription dead counts.
std::vector<Expr> dead_letter_topic_subscription_name_count_columns_sql();
std::span<const Column> dead_letter_topic_subscription_name_columns_sql();
Expr dead_letter_id_count_sql();

// An 18-column row. topic, subscription_name and shed are not read: shed stays false.
Result<DeadJobEntry> read_dead_letter_retry(const Row& row);
// A 16-column row: payload stays empty, job_metadata absent.
Result<DeadJobEntry> read_dead_letter_listing(const Row& row);

struct SubscriptionDeadCount {
    std::optional<std::string> topic;
    std::string subscription_name;
    std::int64_t count = 0;
    bool operator==(const SubscriptionDeadCount&) const = default;
};
// A row whose topic is NULL reads with the topic absent, so one such row does not fail the whole
// backlog statistics read.
Result<SubscriptionDeadCount> read_subscription_dead_count(const Row& row);

}  // namespace kestro::sql
