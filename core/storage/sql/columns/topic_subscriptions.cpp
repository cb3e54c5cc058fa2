/*
 * Turns `topic_subscriptions` rows into structs, or into a bare cursor. Each reader takes its
 * column count from a select list in the header and reads by position, so a list and its reader
 * have to change together. The status is checked once, after the last read, and a failure discards
 * the partly filled result.
 */
#include "core/storage/sql/columns/topic_subscriptions.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<TopicSubscriptionRow> read_topic_subscription_row(const Row& row) {
    RowReader r(row, std::size(topic_subscriptions_row_columns_sql));
    TopicSubscriptionRow out;
    // The first twelve columns fill the nested registration record; only the cursor sits on the
    // outer row.
    auto& s = out.subscription;
    s.topic = r.text();
    s.subscription_name = r.text();
    s.task_name = r.text();
    s.queue = r.text();
    s.active = r.boolean();
    s.durable = r.boolean();
    s.owner_worker_id = r.opt_text();
    s.created_at = r.i64();
    s.priority = r.opt_i32();
    s.max_retries = r.opt_i32();
    s.timeout_ms = r.opt_i64();
    s.mode = r.text();
    out.cursor = r.opt_text();
    if (auto st = r.status(); !st) return fail(st.error());
    return out;
}

Result<SubscriptionKey> read_subscription_key(const Row& row) {
    RowReader r(row, std::size(topic_subscriptions_topic_subscription_name_columns_sql));
    SubscriptionKey out;
    out.topic = r.text();
    out.subscription_name = r.text();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<TopicCursor> read_topic_cursor(const Row& row) {
    // The subscription name is not selected, so two subscriptions of one topic with equal cursors
    // read as equal values.
    RowReader r(row, std::size(topic_subscriptions_topic_cursor_columns_sql));
    TopicCursor out;
    out.topic = r.text();
    out.cursor = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<SubscriptionCursor> read_subscription_cursor(const Row& row) {
    RowReader r(row, std::size(topic_subscriptions_topic_subscription_cursor_columns_sql));
    SubscriptionCursor out;
    out.topic = r.text();
    out.subscription_name = r.text();
    out.cursor = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

Result<std::optional<std::string>> read_cursor_only(const Row& row) {
    RowReader r(row, std::size(topic_subscriptions_cursor_columns_sql));
    // Two layers: an error means the read failed, while a success holding nullopt means the column
    // was NULL.
    auto cursor = r.opt_text();
    if (auto s = r.status(); !s) return fail(s.error());
    return cursor;
}

}  // namespace kestro::sql
