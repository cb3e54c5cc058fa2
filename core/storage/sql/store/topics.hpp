/*
 * Turns each topic operation into a rendered SQL statement for the connection's dialect, runs it
 * through with_conn or in_write, and maps the rows back to the store's public types. A consumer of
 * a log topic has two ways to read. With the cursor, read_topic_messages returns what lies past
 * the subscription's stored position and ack_topic_cursor moves that position. With leases,
 * lease_topic_messages records a delivery per message, which ack_message or nack_message then
 * settles. Failures come back as a Result or Status, and the shared state lives in the database
 * tables.
 */
#pragma once
// Topics, subscriptions, log messages with cursor and lease reading. Shared by both SQL stores.
#include <fmt/format.h>

#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/topics.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/topic_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/store/lock_keys.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sql_store {

namespace topics_detail {

// Age in milliseconds, one minute, that reap_ephemeral_subscriptions subtracts from the clock to
// get its cutoff.
constexpr std::int64_t kEphemeralGraceMs = 60'000;

// Consumes the row: the name is moved out, and the mode's stored text is parsed back to the enum.
inline DeclaredTopic topic_of(sql::TopicRow&& r) {
    return DeclaredTopic{std::move(r.name), topic_mode_from_text(r.mode), r.retention_ms, r.created_at};
}

// The initializer is positional, so its order must match the members of TopicSubscription. Several
// neighbours are strings, and swapping two of them would still compile.
inline TopicSubscription subscription_of(sql::TopicSubscriptionRow&& r) {
    // A reference, not a copy, so the moves below empty the row itself. The cursor sits beside
    // this nested record in the row, which is why it is taken from r.
    auto& s = r.subscription;
    return TopicSubscription{std::move(s.topic),   std::move(s.subscription_name), std::move(s.task_name),
                             std::move(s.queue),   s.active,                       s.durable,
                             std::move(s.owner_worker_id), s.created_at,           s.priority,
                             s.max_retries,        s.timeout_ms,                   topic_mode_from_text(s.mode),
                             std::move(r.cursor)};
}

// Positional as well: id and topic are both strings, as are metadata and notes when present, so a
// changed order can go unnoticed by the compiler.
inline TopicMessage message_of(sql::TopicMessageRow&& r) {
    return TopicMessage{std::move(r.id),    std::move(r.topic), std::move(r.payload), std::move(r.metadata),
                        std::move(r.notes), r.created_at,       r.expires_at};
}

// Works on a connection the caller already holds instead of taking one, so lease_topic_messages
// can run it inside its write transaction. A failed query returns its error, and no rows give an
// empty vector.
template <class C>
Result<std::vector<TopicMessage>> messages(C& c, const sql::Statement& s) {
    auto rows = query_as(c, s, sql::read_topic_message_row);
    if (!rows) return error_of(std::move(rows).error());
    std::vector<TopicMessage> out;
    for (auto& row : *rows) out.push_back(message_of(std::move(row)));
    return out;
}

// The counterpart of messages for subscription rows, used by both listings so that they convert
// rows and report errors alike.
template <class C>
Result<std::vector<TopicSubscription>> subscriptions(C& c, const sql::Statement& s) {
    auto rows = query_as(c, s, sql::read_topic_subscription_row);
    if (!rows) return error_of(std::move(rows).error());
    std::vector<TopicSubscription> out;
    for (auto& row : *rows) out.push_back(subscription_of(std::move(row)));
    return out;
}

// The answer is whether the mode check select finds a row; the row's content is not read. An
// unknown subscription therefore gives false, not an error.
template <class C>
Result<bool> is_log_subscription(C& c, const std::string& topic, const std::string& name) {
    auto rows = c.query(sql::topic_subscriptions_mode_check_select_sql(dialect_of(c), topic, name));
    if (!rows) return error_of(std::move(rows).error());
    return !rows->empty();
}

}  // namespace topics_detail
using namespace topics_detail;

// Both checks run before a connection is taken, so a rejected declaration never reaches the
// database. The write is an upsert, so declaring a name again is not a duplicate-key error.
template <class Store>
Status declare_topic(Store& store, const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms) {
    if (mode != TopicMode::Log)
        return fail(QueueError::Config{"only \"log\" topics are declarable, got fanout"});
    // Zero passes, and so does an absent retention, which is stored as absent rather than replaced
    // by a default.
    if (retention_ms && *retention_ms < 0) return fail(QueueError::Config{"topic retention_ms must be non-negative"});
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::topics_upsert_row_sql(dialect_of(c), sql::TopicRow{name, "log", retention_ms, now_ms()})));
        return {};
    });
}

// Three outcomes stay apart: a failed query is an error, a missing topic is a success holding an
// empty optional, and a found one is a filled optional.
template <class Store>
Result<std::optional<DeclaredTopic>> get_declared_topic(Store& store, const std::string& name) {
    return with_conn(store, [&](auto& c) -> Result<std::optional<DeclaredTopic>> {
        auto row = query_one(c, sql::topics_by_name_select_sql(dialect_of(c), name), sql::read_topic_row);
        if (!row) return error_of(std::move(row).error());
        // The outer level is the query's success and the inner one the row's presence, so both
        // must be tested before the double dereference below.
        if (!*row) return std::optional<DeclaredTopic>{};
        return std::optional<DeclaredTopic>(topic_of(std::move(**row)));
    });
}

template <class Store>
Result<std::vector<DeclaredTopic>> list_declared_topics(Store& store) {
    return with_conn(store, [&](auto& c) -> Result<std::vector<DeclaredTopic>> {
        auto rows = query_as(c, sql::topics_all_select_sql(dialect_of(c)), sql::read_topic_row);
        if (!rows) return error_of(std::move(rows).error());
        std::vector<DeclaredTopic> out;
        for (auto& row : *rows) out.push_back(topic_of(std::move(row)));
        return out;
    });
}

// The row is built from copies before the connection is taken, and carries the mode as text. It
// has no cursor: that position is written separately, by ack_topic_cursor.
template <class Store>
Status register_subscription(Store& store, const NewSubscription& s) {
    sql::NewSubscriptionRow row{s.topic,           s.subscription_name, s.task_name,   s.queue,
                                s.active,          s.durable,           s.owner_worker_id, s.created_at,
                                s.priority,        s.max_retries,       s.timeout_ms,  std::string(topic_mode_text(s.mode))};
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, sql::topic_subscriptions_upsert_row_sql(dialect_of(c), row)));
        return {};
    });
}

// True when the delete changed a row, so removing a subscription that does not exist gives false
// and not an error.
template <class Store>
Result<bool> unsubscribe(Store& store, const std::string& topic, const std::string& subscription_name) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::topic_subscriptions_delete_sql(dialect_of(c), topic, subscription_name));
    });
}

template <class Store>
Result<bool> set_subscription_active(Store& store, const std::string& topic, const std::string& subscription_name,
                                                    bool active) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::topic_subscriptions_update_active_sql(dialect_of(c), active, topic, subscription_name));
    });
}

template <class Store>
Result<std::vector<TopicSubscription>> list_subscriptions(Store& store) {
    return with_conn(store, [&](auto& c) {
        return subscriptions(c, sql::topic_subscriptions_all_select_sql(dialect_of(c)));
    });
}

// Uses the select for active subscriptions of one topic, so one switched off by
// set_subscription_active appears in list_subscriptions but not here.
template <class Store>
Result<std::vector<TopicSubscription>> list_subscriptions_for_topic(Store& store, const std::string& topic) {
    return with_conn(store, [&](auto& c) {
        return subscriptions(c, sql::topic_subscriptions_active_by_topic_select_sql(dialect_of(c), topic));
    });
}

// Returns how many rows the delete removed. The caller supplies the ids of the live workers; this
// function does not work out liveness itself.
template <class Store>
Result<std::uint64_t> reap_ephemeral_subscriptions(Store& store, const std::vector<std::string>& live_workers) {
    return with_conn(store, [&](auto& c) -> Result<std::uint64_t> {
        // At a clock of 100,000 ms the cutoff is 40,000. The saturating subtraction stops at the
        // lowest value instead of wrapping round.
        const std::int64_t cutoff = saturating_sub(now_ms(), kEphemeralGraceMs);
        auto n = exec(c, sql::topic_subscriptions_delete_orphaned_sql(dialect_of(c), live_workers, cutoff));
        if (!n) return error_of(std::move(n).error());
        return static_cast<std::uint64_t>(*n);
    });
}

// The id and creation time are made here, not by the database, so the message can be returned
// without reading it back.
template <class Store>
Result<TopicMessage> publish_to_log_topic(Store& store, const std::string& topic, Bytes payload,
                                                         const std::optional<std::string>& metadata,
                                                         const std::optional<std::string>& notes,
                                                         std::optional<std::int64_t> expires_at) {
    // Version 7 UUIDs begin with a millisecond timestamp, so ids from different milliseconds sort
    // by creation time.
    sql::TopicMessageRow row{uuid_v7(), topic, std::move(payload), metadata, notes, now_ms(), expires_at};
    // The insert must come before the move: the statement is built from row, and moving its
    // strings and payload out first would store an empty message. On a failed insert the error is
    // returned and row is left unmoved.
    return with_conn(store, [&](auto& c) -> Result<TopicMessage> {
        KESTRO_TRY(exec(c, sql::topic_messages_insert_row_sql(dialect_of(c), row)));
        return message_of(std::move(row));
    });
}

// Reading does not advance the cursor, so the same messages come back until ack_topic_cursor is
// called. A consumer that stops between the two sees them again.
template <class Store>
Result<std::vector<TopicMessage>> read_topic_messages(Store& store, const std::string& topic,
                                                                     const std::string& subscription_name,
                                                                     std::int64_t limit) {
    // A zero or negative limit never reaches SQL, where SQLite would take a negative LIMIT as no
    // limit at all.
    if (limit < 1) return std::vector<TopicMessage>{};
    return with_conn(store, [&](auto& c) -> Result<std::vector<TopicMessage>> {
        auto cursor = query_one(c, sql::topic_subscriptions_cursor_select_sql(dialect_of(c), topic, subscription_name),
                                sql::read_cursor_only);
        if (!cursor) return error_of(std::move(cursor).error());
        // No row means there is no such subscription, which reads as an empty list. The cursor
        // value of a row that exists is passed on to the select as it is.
        if (!*cursor) return std::vector<TopicMessage>{};
        return messages(c, sql::topic_messages_read_select_sql(dialect_of(c), topic, **cursor, limit));
    });
}

// Stores message_id as the subscription's position, so one call covers a whole batch when given
// the last id read. False means that no subscription row was changed.
template <class Store>
Result<bool> ack_topic_cursor(Store& store, const std::string& topic, const std::string& subscription_name,
                                             const std::string& message_id) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::topic_subscriptions_update_cursor_sql(dialect_of(c), message_id, topic, subscription_name));
    });
}

// The caller passes now, and the same value serves for the lease end, the candidate test and the
// delivery rows, so the three cannot disagree within one call.
template <class Store>
Result<std::vector<TopicMessage>> lease_topic_messages(Store& store, const std::string& topic,
                                                                      const std::string& subscription_name,
                                                                      std::int64_t limit, std::int64_t lease_ms,
                                                                      std::int64_t now) {
    using Out = std::vector<TopicMessage>;
    if (limit < 1) return Out{};
    // With now at 1,000 and a lease of 30,000 the lease ends at 31,000. A very large lease_ms
    // stops at the maximum instead of overflowing into the past.
    const std::int64_t until = saturating_add(now, lease_ms);
    // The candidate read and the delivery writes share one write transaction, so two callers never
    // lease the same message, and neither fails for having read before the other wrote.
    return in_write(store, [&](auto& c) -> Result<Out> {
        using C = std::remove_cvref_t<decltype(c)>;
        // PostgreSQL: two consumers of one subscription queue here, so the second reads the first's
        // deliveries and never leases the same message.
        if constexpr (is_pg<C>) {
            // The key combines topic and subscription, so consumers of other subscriptions are not
            // meant to wait here. It must be taken before the candidate read, and being a
            // transaction-level lock it is released when the transaction ends.
            auto locked = c.query(sql::advisory_xact_lock_raw_sql_pg(topic_lease_lock_key(topic, subscription_name)));
            if (!locked) return error_of(std::move(locked).error());
        }
        auto known = is_log_subscription(c, topic, subscription_name);
        if (!known) return error_of(std::move(known).error());
        // An unknown or non-log subscription gives an empty list, the same answer as having
        // nothing to lease, and no delivery is written.
        if (!*known) return Out{};
        auto candidates =
            messages(c, sql::topic_messages_lease_candidates_select_sql(dialect_of(c), subscription_name, topic, now, limit));
        if (!candidates) return candidates;
        // Each candidate gets its delivery row before the list is returned. If one write fails,
        // the caller receives the error and not a partly leased list. An upsert is used because a
        // message whose earlier lease ended may already have a row.
        for (const auto& message : *candidates)
            KESTRO_TRY(exec(c, sql::topic_deliveries_upsert_row_sql(
                                   dialect_of(c), sql::TopicDeliveryRow{topic, subscription_name, message.id, false, 1, until, now})));
        return candidates;
    });
}

// Settles a single message by its delivery row, leaving the subscription's cursor alone. False
// means no row was changed, as for a message that was never leased.
template <class Store>
Result<bool> ack_message(Store& store, const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::topic_deliveries_update_acked_sql(dialect_of(c), topic, subscription_name, message_id));
    });
}

// Gives a message back early by writing 0 as its lease end, which lies before any present-day
// clock value, so it need not wait out the lease.
template <class Store>
Result<bool> nack_message(Store& store, const std::string& topic, const std::string& subscription_name,
                                         const std::string& message_id) {
    return with_conn(store, [&](auto& c) {
        return changed_any(c, sql::topic_deliveries_update_lease_sql(dialect_of(c), 0, topic, subscription_name, message_id));
    });
}

}  // namespace kestro::sql_store
