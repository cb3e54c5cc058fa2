#pragma once
// The SELECT statements of topics, topic messages, deliveries and subscriptions.
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// The mode of log subscriptions, the only ones that read stored messages.
inline constexpr std::string_view kLogMode = "log";

// Every declared topic / every subscription, in the database's order.
Statement topics_all_select_sql(Dialect d);
Statement topic_subscriptions_all_select_sql(Dialect d);

// One declared topic (LIMIT 1).
Statement topics_by_name_select_sql(Dialect d, std::string name);

// The oldest messages of a topic, at most `limit`, that this subscription has no delivery row for or
// whose unacknowledged lease ended at or before `now`. A negative limit selects nothing.
Statement topic_messages_lease_candidates_select_sql(Dialect d, std::string subscription, std::string topic,
                                                     std::int64_t now, std::int64_t limit);
// Ids for the topic purge; each bounded by the purge's remaining budget (negative: none).
Statement topic_messages_oldest_ids_select_sql(Dialect d, std::string topic, std::int64_t limit);
Statement topic_messages_ids_upto_select_sql(Dialect d, std::string topic, std::string upto_id, std::int64_t limit);
Statement topic_messages_expired_ids_select_sql(Dialect d, std::int64_t now, std::int64_t limit);

// For each listed message with acknowledged deliveries, its id and how many subscriptions acked it.
Statement topic_deliveries_message_counts_select_sql(Dialect d, std::string topic, std::vector<std::string> message_ids);
// The distinct (topic, subscription) pairs that hold deliveries.
Statement topic_deliveries_subscriptions_select_sql(Dialect d);

// The active subscriptions of a topic, first registered first, ties by name.
Statement topic_subscriptions_active_by_topic_select_sql(Dialect d, std::string topic);
// A row when the named subscription exists in log mode.
Statement topic_subscriptions_mode_check_select_sql(Dialect d, std::string topic, std::string subscription);
// No row: no such log subscription; a NULL: cursor never set; else the cursor.
Statement topic_subscriptions_cursor_select_sql(Dialect d, std::string topic, std::string subscription);
// The log subscriptions: (topic, name); (topic, name, cursor); (topic, cursor).
Statement topic_subscriptions_by_mode_select_sql(Dialect d);
Statement topic_subscriptions_cursors_by_mode_select_sql(Dialect d);
Statement topic_subscriptions_topic_cursors_by_mode_select_sql(Dialect d);

}  // namespace kestro::sql
