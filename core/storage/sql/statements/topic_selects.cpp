/*
 * Builds the read statements for topics, their stored messages, deliveries and subscriptions. Each
 * function fills a Select with a table, a column list and, where needed, a filter, order or limit,
 * then passes it to render with the dialect; running the statement and reading its rows is left to
 * the caller. Small local helpers hold what sibling statements share: one shapes the selects that
 * return message ids, two others tie a select to log mode. No state is kept between calls, so the
 * functions can be used in any order.
 */
#include "core/storage/sql/statements/topic_selects.hpp"

#include <algorithm>

#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/topics.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"

namespace kestro::sql {

namespace {

// A negative count never reaches SQL: it selects nothing, as a zero budget does.
std::int64_t row_budget(std::int64_t limit) { return std::max<std::int64_t>(limit, 0); }

// Returns the Select unrendered so that a caller can still add an order, as the oldest-ids select
// does. The span views the one column constant in place, so no separate one-entry list is needed.
// A limit of -3 becomes 0 here and the statement yields no ids.
Select ids_of_messages(Expr where, std::int64_t limit) {
    Select s{.table = topic_messages::kTable, .items = columns(std::span(&topic_messages::id, 1))};
    s.where = std::move(where);
    s.limit = row_budget(limit);
    return s;
}

// Mode is the only filter, so the rows span all topics, with no limit and no promised order.
// Callers differ only in the columns they ask for.
Statement log_subscriptions(Dialect d, std::span<const Column> list) {
    Select s{.table = topic_subscriptions::kTable, .items = columns(list)};
    s.where = topic_subscriptions_mode_eq(std::string(kLogMode));
    return render(d, s);
}

// The mode is part of the key test, so a subscription with the right topic and name but another
// mode gives no row, just like a missing one.
Statement log_subscription_lookup(Dialect d, std::span<const Column> list, std::string topic, std::string name) {
    Select s{.table = topic_subscriptions::kTable, .items = columns(list)};
    s.where = topic_subscriptions_log_key_eq(std::move(topic), std::move(name), std::string(kLogMode));
    s.limit = 1;
    return render(d, s);
}

}  // namespace

Statement topics_all_select_sql(Dialect d) {
    return render(d, Select{.table = topics::kTable, .items = columns(topics_row_columns_sql)});
}

Statement topic_subscriptions_all_select_sql(Dialect d) {
    return render(d, Select{.table = topic_subscriptions::kTable, .items = columns(topic_subscriptions_row_columns_sql)});
}

Statement topics_by_name_select_sql(Dialect d, std::string name) {
    Select s{.table = topics::kTable, .items = columns(topics_row_columns_sql)};
    s.where = topics_name_eq(std::move(name));
    s.limit = 1;
    return render(d, s);
}

Statement topic_messages_lease_candidates_select_sql(Dialect d, std::string subscription, std::string topic,
                                                     std::int64_t now, std::int64_t limit) {
    Select s{.table = topic_messages::kTable, .items = columns(topic_messages_row_columns_sql)};
    // The subscription goes into the join rather than the filter: a message with no delivery row
    // for it must stay in the result, and a plain WHERE test on the delivery's subscription would
    // drop it.
    s.from = topic_messages_join_deliveries_sql(std::move(subscription));
    s.where = topic_lease_filter(std::move(topic), now);
    // The order decides which rows the limit keeps. With five candidates and a limit of 2, the two
    // lowest ids are returned; without it the database could pick any two.
    s.order_by = topic_messages_id_order();
    s.limit = row_budget(limit);
    return render(d, s);
}

Statement topic_messages_oldest_ids_select_sql(Dialect d, std::string topic, std::int64_t limit) {
    Select s = ids_of_messages(topic_messages_topic_eq(std::move(topic)), limit);
    // Must be set before rendering, since the limit cuts the ordered list: ids a, b, c with a
    // limit of 2 give a and b.
    s.order_by = topic_messages_id_order();
    return render(d, s);
}

// No order is set, so when more messages match than the limit allows, the database chooses which
// ids come back. A caller that needs them all has to ask again after removing those.
Statement topic_messages_ids_upto_select_sql(Dialect d, std::string topic, std::string upto_id, std::int64_t limit) {
    return render(d, ids_of_messages(topic_messages_topic_upto(std::move(topic), std::move(upto_id)), limit));
}

// Takes no topic: one call covers expired messages of every topic, and they share the single
// limit.
Statement topic_messages_expired_ids_select_sql(Dialect d, std::int64_t now, std::int64_t limit) {
    return render(d, ids_of_messages(topic_messages_expired(now), limit));
}

Statement topic_deliveries_message_counts_select_sql(Dialect d, std::string topic, std::vector<std::string> ids) {
    Select s{.table = topic_deliveries::kTable, .items = topic_deliveries_message_count_columns()};
    s.where = topic_deliveries_acked_in(std::move(topic), std::move(ids));
    // Grouping gives one row per message. If m1 was acknowledged by two subscriptions and m2 by
    // none, the result is the single row (m1, 2), so a caller must read an absent id as zero.
    s.group_by = {topic_deliveries::message_id};
    return render(d, s);
}

Statement topic_deliveries_subscriptions_select_sql(Dialect d) {
    Select s{.table = topic_deliveries::kTable, .items = columns(topic_deliveries_subscription_columns)};
    // Many deliveries can share one pair; three deliveries of one subscription in one topic still
    // give one row.
    s.distinct = true;
    return render(d, s);
}

Statement topic_subscriptions_active_by_topic_select_sql(Dialect d, std::string topic) {
    Select s{.table = topic_subscriptions::kTable, .items = columns(topic_subscriptions_row_columns_sql)};
    s.where = topic_subscriptions_active_for_topic(std::move(topic), true);
    s.order_by = topic_subscriptions_order();
    return render(d, s);
}

// Uses the same lookup as the cursor select and differs only in the column read, so the answer
// lies in whether a row comes back.
Statement topic_subscriptions_mode_check_select_sql(Dialect d, std::string topic, std::string subscription) {
    return log_subscription_lookup(d, topic_subscriptions_subscription_name_columns_sql, std::move(topic),
                                   std::move(subscription));
}

Statement topic_subscriptions_cursor_select_sql(Dialect d, std::string topic, std::string subscription) {
    return log_subscription_lookup(d, topic_subscriptions_cursor_columns_sql, std::move(topic), std::move(subscription));
}

Statement topic_subscriptions_by_mode_select_sql(Dialect d) {
    return log_subscriptions(d, topic_subscriptions_topic_subscription_name_columns_sql);
}
Statement topic_subscriptions_cursors_by_mode_select_sql(Dialect d) {
    return log_subscriptions(d, topic_subscriptions_topic_subscription_cursor_columns_sql);
}
Statement topic_subscriptions_topic_cursors_by_mode_select_sql(Dialect d) {
    return log_subscriptions(d, topic_subscriptions_topic_cursor_columns_sql);
}

}  // namespace kestro::sql
