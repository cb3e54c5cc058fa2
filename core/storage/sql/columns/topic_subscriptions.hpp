/*
 * Declares the columns of `topic_subscriptions`, groups them into select lists, and gives the row
 * types and readers that go with those lists. A query selects one list and passes its rows to the
 * matching reader, which takes its column count from that same list. Nothing ties the order of a
 * list to the order of the reads except convention, so both are edited together.
 */
#pragma once
// Columns of `topic_subscriptions`, its select lists and readers.
#include <optional>
#include <string>

#include "core/storage/sql/builder/writer.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"

namespace kestro::sql {

namespace topic_subscriptions {
inline constexpr std::string_view kTable = "topic_subscriptions";
inline constexpr Column topic{kTable, "topic"};
inline constexpr Column subscription_name{kTable, "subscription_name"};
inline constexpr Column task_name{kTable, "task_name"};
inline constexpr Column queue{kTable, "queue"};
inline constexpr Column active{kTable, "active"};
inline constexpr Column durable{kTable, "durable"};
inline constexpr Column owner_worker_id{kTable, "owner_worker_id"};
inline constexpr Column created_at{kTable, "created_at"};
inline constexpr Column priority{kTable, "priority"};
inline constexpr Column max_retries{kTable, "max_retries"};
inline constexpr Column timeout_ms{kTable, "timeout_ms"};
inline constexpr Column mode{kTable, "mode"};
inline constexpr Column cursor{kTable, "cursor"};
}  // namespace topic_subscriptions

// The twelve registered columns, then cursor.
inline constexpr Column topic_subscriptions_row_columns_sql[] = {
    topic_subscriptions::topic,       topic_subscriptions::subscription_name, topic_subscriptions::task_name,
    topic_subscriptions::queue,       topic_subscriptions::active,            topic_subscriptions::durable,
    topic_subscriptions::owner_worker_id, topic_subscriptions::created_at,    topic_subscriptions::priority,
    topic_subscriptions::max_retries, topic_subscriptions::timeout_ms,        topic_subscriptions::mode,
    topic_subscriptions::cursor,
};
// The pair names one subscription; the upsert tail of this table uses the same two columns as its
// conflict target.
inline constexpr Column topic_subscriptions_topic_subscription_name_columns_sql[] = {
    topic_subscriptions::topic, topic_subscriptions::subscription_name};
// Two columns, read by read_topic_cursor; such a row does not tell which subscription the cursor
// belongs to.
inline constexpr Column topic_subscriptions_topic_cursor_columns_sql[] = {topic_subscriptions::topic,
                                                                           topic_subscriptions::cursor};
// Three columns, with the cursor last as in the full row list.
inline constexpr Column topic_subscriptions_topic_subscription_cursor_columns_sql[] = {
    topic_subscriptions::topic, topic_subscriptions::subscription_name, topic_subscriptions::cursor};
inline constexpr Column topic_subscriptions_cursor_columns_sql[] = {topic_subscriptions::cursor};
// One text column per row, the shape read_single_text takes.
inline constexpr Column topic_subscriptions_subscription_name_columns_sql[] = {topic_subscriptions::subscription_name};

struct TopicSubscriptionRow {
    // The same type topic_subscriptions_upsert takes, so the registration part of a stored row can
    // be passed on without copying field by field.
    NewSubscriptionRow subscription;
    std::optional<std::string> cursor;  // a message id; absent until the first cursor ack

    bool operator==(const TopicSubscriptionRow&) const = default;
};

// Owns its strings, so a key stays usable after the row it was read from is gone.
struct SubscriptionKey {
    std::string topic;
    std::string subscription_name;

    bool operator==(const SubscriptionKey&) const = default;
};

struct TopicCursor {
    std::string topic;
    std::optional<std::string> cursor;

    bool operator==(const TopicCursor&) const = default;
};

struct SubscriptionCursor {
    std::string topic;
    std::string subscription_name;
    // An absent cursor and an empty string are different values, also to operator==.
    std::optional<std::string> cursor;

    bool operator==(const SubscriptionCursor&) const = default;
};

// Expects the thirteen columns of topic_subscriptions_row_columns_sql in list order; a new column
// means extending the list, the struct and the reads at the same position.
Result<TopicSubscriptionRow> read_topic_subscription_row(const Row& row);
Result<SubscriptionKey> read_subscription_key(const Row& row);
Result<TopicCursor> read_topic_cursor(const Row& row);
Result<SubscriptionCursor> read_subscription_cursor(const Row& row);
// The cursor read: a row holding NULL (never set) reads as an absent cursor.
Result<std::optional<std::string>> read_cursor_only(const Row& row);

}  // namespace kestro::sql
