/*
 * Builds conditions for the publish/subscribe tables by nesting small one-column comparisons into
 * wider ones, so a change to a small one reaches the filters built on it. The subscription part
 * ends in the cursor-advance and orphan filters, the message part in range and expiry tests. The
 * delivery part ends in the lease query: topic_messages_join_deliveries_sql supplies the joined
 * source, and topic_lease_filter picks from it the messages a subscription may take. That filter
 * names columns of both joined tables, so the two belong in the same statement. String arguments
 * are taken by value and moved down into the tree.
 */
#include "core/storage/sql/fragments/topic_fragments.hpp"

#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/topics.hpp"

namespace kestro::sql {

namespace ts = topic_subscriptions;
namespace tm = topic_messages;
namespace td = topic_deliveries;

Expr topic_subscriptions_topic_eq(std::string topic) { return eq(ts::topic, text(std::move(topic))); }
Expr topic_subscriptions_subscription_name_eq(std::string name) {
    return eq(ts::subscription_name, text(std::move(name)));
}
Expr topic_subscriptions_mode_eq(std::string mode) { return eq(ts::mode, text(std::move(mode))); }
Expr topic_subscriptions_active_eq(bool active) { return eq(ts::active, boolean(active)); }
Expr topic_subscriptions_key_eq(std::string topic, std::string name) {
    return and_(topic_subscriptions_topic_eq(std::move(topic)), topic_subscriptions_subscription_name_eq(std::move(name)));
}
// The mode is part of the match, so a subscription with the same topic and name but another mode
// is left alone.
Expr topic_subscriptions_log_key_eq(std::string topic, std::string name, std::string mode) {
    return and_(topic_subscriptions_key_eq(std::move(topic), std::move(name)), topic_subscriptions_mode_eq(std::move(mode)));
}
Expr topic_subscriptions_active_for_topic(std::string topic, bool active) {
    return and_(topic_subscriptions_topic_eq(std::move(topic)), topic_subscriptions_active_eq(active));
}
Expr topic_subscriptions_cursor_lt(std::string message_id) {
    return cmp(ts::cursor, Op::Lt, text(std::move(message_id)));
}
// The null test is needed because NULL < 'x' is not true in SQL, so the comparison alone would
// skip a subscription that has no cursor yet.
Expr topic_subscriptions_cursor_behind(std::string message_id) {
    return or_(is_null(ts::cursor), topic_subscriptions_cursor_lt(std::move(message_id)));
}
// With a stored cursor 'b', the id 'c' matches, while 'a' and 'b' match no row. No match can
// therefore mean a missing row, another mode or a cursor already that far.
Expr topic_subscriptions_cursor_advance_filter(std::string topic, std::string name, std::string mode,
                                               std::string message_id) {
    return and_(topic_subscriptions_log_key_eq(std::move(topic), std::move(name), std::move(mode)),
                topic_subscriptions_cursor_behind(std::move(message_id)));
}
Expr topic_subscriptions_created_before(std::int64_t cutoff) { return cmp(ts::created_at, Op::Lt, int8(cutoff)); }
// Subscriptions without an owner stay out whatever the live list holds, an empty list included.
Expr topic_subscriptions_owner_not_live(std::vector<std::string> live) {
    return and_(is_not_null(ts::owner_worker_id), not_in_list(ts::owner_worker_id, std::move(live)));
}
// The age test spares a new subscription whose owner is not in the live list yet. With cutoff
// 1000, a row created at 999 can match and one created at 1000 cannot.
Expr topic_subscriptions_orphaned_filter(std::vector<std::string> live, std::int64_t cutoff) {
    return and_(topic_subscriptions_owner_not_live(std::move(live)), topic_subscriptions_created_before(cutoff));
}
std::vector<Order> topic_subscriptions_order() { return {{ts::created_at, false}, {ts::subscription_name, false}}; }

Expr topics_name_eq(std::string name) { return eq(topics::name, text(std::move(name))); }
Expr topic_messages_topic_eq(std::string topic) { return eq(tm::topic, text(std::move(topic))); }
Expr topic_messages_id_after(std::string cursor) { return cmp(tm::id, Op::Gt, text(std::move(cursor))); }
Expr topic_messages_id_upto(std::string id) { return cmp(tm::id, Op::Le, text(std::move(id))); }
Expr topic_messages_topic_upto(std::string topic, std::string id) {
    return and_(topic_messages_topic_eq(std::move(topic)), topic_messages_id_upto(std::move(id)));
}
Expr topic_messages_expires_by(std::int64_t now) { return cmp(tm::expires_at, Op::Le, int8(now)); }
// A message without an expiry fails the first term, so the whole condition is false for it rather
// than NULL, and stays usable under a negation.
Expr topic_messages_expired(std::int64_t now) { return and_(is_not_null(tm::expires_at), topic_messages_expires_by(now)); }
Expr topic_messages_topic_after_cursor(std::string topic, std::optional<std::string> cursor) {
    Expr filter = topic_messages_topic_eq(std::move(topic));
    // Without a cursor the whole topic qualifies, from its oldest stored message on. With one, the
    // comparison is strict, so the message at the cursor is not read again.
    if (!cursor) return filter;
    return and_(std::move(filter), topic_messages_id_after(std::move(*cursor)));
}
std::vector<Order> topic_messages_id_order() { return {{tm::id, false}}; }
// Over no rows COUNT(*) gives 0 but min gives NULL, so the second column has to be read as
// nullable.
std::vector<Expr> topic_messages_count_min_created_columns() { return {count_all(), min_of(tm::created_at)}; }

Expr topic_deliveries_topic_eq(std::string topic) { return eq(td::topic, text(std::move(topic))); }
Expr topic_deliveries_subscription_name_eq(std::string name) { return eq(td::subscription_name, text(std::move(name))); }
Expr topic_deliveries_message_id_eq(std::string id) { return eq(td::message_id, text(std::move(id))); }
Expr topic_deliveries_acked_eq(bool acked) { return eq(td::acked, boolean(acked)); }
// The end is inclusive: with now = 500 a lease ending at 500 has expired and one ending at 501 has
// not.
Expr topic_deliveries_lease_expired(std::int64_t now) { return cmp(td::lease_expires_at, Op::Le, int8(now)); }
Expr topic_deliveries_delivery_eq(std::string name, std::string id) {
    return and_(topic_deliveries_subscription_name_eq(std::move(name)), topic_deliveries_message_id_eq(std::move(id)));
}
Expr topic_deliveries_key_eq(std::string topic, std::string name, std::string id) {
    return and_(topic_deliveries_topic_eq(std::move(topic)), topic_deliveries_delivery_eq(std::move(name), std::move(id)));
}
// Once the delivery is acknowledged this stops matching, so a repeated write under this filter
// changes nothing.
Expr topic_deliveries_unacked_key_eq(std::string topic, std::string name, std::string id) {
    return and_(topic_deliveries_key_eq(std::move(topic), std::move(name), std::move(id)), topic_deliveries_acked_eq(false));
}
Expr topic_deliveries_topic_messages_in(std::string topic, std::vector<std::string> ids) {
    return and_(topic_deliveries_topic_eq(std::move(topic)), in_list(td::message_id, std::move(ids)));
}
Expr topic_deliveries_acked_in(std::string topic, std::vector<std::string> ids) {
    return and_(topic_deliveries_topic_messages_in(std::move(topic), std::move(ids)), topic_deliveries_acked_eq(true));
}
Expr topic_deliveries_lease_free(std::int64_t now) {
    return and_(topic_deliveries_acked_eq(false), topic_deliveries_lease_expired(now));
}
// A null message_id stands for the outer join having found no delivery. With now = 1000, a message
// matches if it has no delivery, or an unacknowledged one leased until 900. A lease until 1500
// blocks it, and so does an acknowledged delivery whatever its lease.
Expr topic_lease_predicate(std::int64_t now) { return or_(is_null(td::message_id), topic_deliveries_lease_free(now)); }
Expr topic_lease_filter(std::string topic, std::int64_t now) {
    return and_(topic_messages_topic_eq(std::move(topic)), topic_lease_predicate(now));
}
// The plain column next to an aggregate calls for grouping by message_id.
std::vector<Expr> topic_deliveries_message_count_columns() { return {col(td::message_id), count_all()}; }

Expr topic_deliveries_topic_join() { return cmp(col(td::topic), Op::Eq, col(tm::topic)); }
Expr topic_deliveries_message_join() { return cmp(col(td::message_id), Op::Eq, col(tm::id)); }
Expr topic_deliveries_subscription_join(std::string name) {
    return and_(topic_deliveries_topic_join(), topic_deliveries_subscription_name_eq(std::move(name)));
}
// If m1 was delivered only to subscription 'b', the join for 'a' finds no partner and returns m1
// with null delivery columns, which topic_lease_predicate accepts.
Expr topic_lease_join_on(std::string name) {
    return and_(topic_deliveries_subscription_join(std::move(name)), topic_deliveries_message_join());
}
Expr topic_messages_join_deliveries_sql(std::string name) {
    // The closure owns the finished join condition, so the expression can be written after this
    // call has returned.
    return Expr{[on = topic_lease_join_on(std::move(name))](Writer& w) {
        w.raw("(").ident(tm::kTable).raw(" LEFT OUTER JOIN ").ident(td::kTable).raw(" ON ");
        // The condition goes through the same writer, between ON and the closing parenthesis,
        // which keeps its values in the order of the text.
        on.write(w);
        w.raw(")");
    }};
}

// "a|b|c" gives ("a", "b|c") and "a|" gives ("a", ""). Both parts are copied, so the result does
// not depend on the viewed buffer.
std::optional<std::pair<std::string, std::string>> split_subscription_member(std::string_view member) {
    auto bar = member.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(member.substr(0, bar)), std::string(member.substr(bar + 1))};
}

}  // namespace kestro::sql
