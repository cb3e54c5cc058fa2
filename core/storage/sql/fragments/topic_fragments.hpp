#pragma once
// Conditions, join pieces, select items and orderings over the four publish/subscribe tables.
// Message ids and cursors are time-ordered UUID texts, so text comparisons follow publish order.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {

// topic_subscriptions
Expr topic_subscriptions_topic_eq(std::string topic);
Expr topic_subscriptions_subscription_name_eq(std::string name);
Expr topic_subscriptions_mode_eq(std::string mode);
Expr topic_subscriptions_active_eq(bool active);
Expr topic_subscriptions_key_eq(std::string topic, std::string name);
Expr topic_subscriptions_log_key_eq(std::string topic, std::string name, std::string mode);
Expr topic_subscriptions_active_for_topic(std::string topic, bool active);
Expr topic_subscriptions_cursor_lt(std::string message_id);
// The cursor is unset or sorts before the id: an ack never moves a cursor back or onto itself.
Expr topic_subscriptions_cursor_behind(std::string message_id);
Expr topic_subscriptions_cursor_advance_filter(std::string topic, std::string name, std::string mode,
                                               std::string message_id);
Expr topic_subscriptions_created_before(std::int64_t cutoff);
Expr topic_subscriptions_owner_not_live(std::vector<std::string> live_worker_ids);
Expr topic_subscriptions_orphaned_filter(std::vector<std::string> live_worker_ids, std::int64_t cutoff);
// created_at ASC, subscription_name ASC: first registration first, ties by name.
std::vector<Order> topic_subscriptions_order();

// topics and topic_messages
Expr topics_name_eq(std::string name);
Expr topic_messages_topic_eq(std::string topic);
Expr topic_messages_id_after(std::string cursor);
Expr topic_messages_id_upto(std::string id);
Expr topic_messages_topic_upto(std::string topic, std::string id);
Expr topic_messages_expires_by(std::int64_t now);
Expr topic_messages_expired(std::int64_t now);
// The topic, and the id after the cursor when the subscription has one.
Expr topic_messages_topic_after_cursor(std::string topic, std::optional<std::string> cursor);
std::vector<Order> topic_messages_id_order();
// COUNT(*), min(topic_messages.created_at)
std::vector<Expr> topic_messages_count_min_created_columns();

// topic_deliveries
Expr topic_deliveries_topic_eq(std::string topic);
Expr topic_deliveries_subscription_name_eq(std::string name);
Expr topic_deliveries_message_id_eq(std::string message_id);
Expr topic_deliveries_acked_eq(bool acked);
Expr topic_deliveries_lease_expired(std::int64_t now);
Expr topic_deliveries_delivery_eq(std::string name, std::string message_id);
Expr topic_deliveries_key_eq(std::string topic, std::string name, std::string message_id);
Expr topic_deliveries_unacked_key_eq(std::string topic, std::string name, std::string message_id);
Expr topic_deliveries_topic_messages_in(std::string topic, std::vector<std::string> message_ids);
Expr topic_deliveries_acked_in(std::string topic, std::vector<std::string> message_ids);
Expr topic_deliveries_lease_free(std::int64_t now);
// No delivery row yet, or unacknowledged with a lease ended at or before now.
Expr topic_lease_predicate(std::int64_t now);
Expr topic_lease_filter(std::string topic, std::int64_t now);
// topic_deliveries.message_id, COUNT(*)
std::vector<Expr> topic_deliveries_message_count_columns();

// The lease join. The subscription name is a term of the join, not of the filter, so delivery rows
// of other subscriptions never join and never hide a message.
Expr topic_deliveries_topic_join();
Expr topic_deliveries_message_join();
Expr topic_deliveries_subscription_join(std::string subscription_name);
Expr topic_lease_join_on(std::string subscription_name);
// (topic_messages LEFT OUTER JOIN topic_deliveries ON <topic_lease_join_on>)
Expr topic_messages_join_deliveries_sql(std::string subscription_name);

// The Redis store keeps its subscription index as "topic|name" members. Splits at the first '|'
// (the name may hold more); a member without one yields nothing.
std::optional<std::pair<std::string, std::string>> split_subscription_member(std::string_view member);

}  // namespace kestro::sql
