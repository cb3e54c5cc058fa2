// Topics and subscriptions: declared log topics, subscription rows, the message log, and the two ways a
// log subscription reads it (a forward-only cursor, or leases acknowledged one message at a time).
#include <fmt/format.h>

#include "core/storage/sql/columns/single_text.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/topics.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/topic_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sqlite {

namespace {

// Keeps topics, subscriptions and a message log in SQLite: each operation borrows a connection,
// runs statements rendered for the dialect and turns rows into model types. Publishing adds one
// row to the log, and subscriptions then read it in one of two ways. In the cursor way,
// read_topic_messages returns what lies after the stored cursor and ack_topic_cursor moves that
// cursor, so a reader acknowledges after it has handled a page. In the lease way,
// lease_topic_messages writes a delivery row with a deadline for each message it hands out, and
// ack_message or nack_message then settles that row.
constexpr auto kSqlite = sql::Dialect::Sqlite;
// A subscription this young is never reaped: its worker may not have sent its first heartbeat yet.
constexpr std::int64_t kEphemeralGraceMs = 60'000;

// Used for the error text of declare_topic only; the stored form comes from topic_mode_text. Any
// mode other than Log reads as "Fanout" here.
std::string_view mode_display_name(TopicMode mode) { return mode == TopicMode::Log ? "Log" : "Fanout"; }

// Takes the row as an rvalue because its name is moved out; the row must not be read afterwards.
DeclaredTopic declared_of(sql::TopicRow&& r) {
    return DeclaredTopic{std::move(r.name), topic_mode_from_text(r.mode), r.retention_ms, r.created_at};
}

// The values are matched to the fields of TopicSubscription by position. Neighbours of the same
// type, such as the leading names, would swap without a compile error, so keep this order in step
// with the struct. The cursor sits beside the nested subscription record in the row, not inside
// it.
TopicSubscription subscription_of(sql::TopicSubscriptionRow&& r) {
    auto& s = r.subscription;
    return TopicSubscription{std::move(s.topic),  std::move(s.subscription_name), std::move(s.task_name),
                             std::move(s.queue),  s.active,
                             s.durable,           std::move(s.owner_worker_id),   s.created_at,
                             s.priority,          s.max_retries,
                             s.timeout_ms,        topic_mode_from_text(s.mode),   std::move(r.cursor)};
}

// Takes the whole Result so that callers can pass query_as straight in: a failed query passes
// through as its error, and an empty result becomes an empty list. Row order is kept.
Result<std::vector<TopicSubscription>> subscriptions_of(Result<std::vector<sql::TopicSubscriptionRow>> rows) {
    if (!rows) return error_of(std::move(rows).error());
    std::vector<TopicSubscription> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(subscription_of(std::move(row)));
    return out;
}

// The message counterpart of subscriptions_of. It drops nothing, so limits and filters have to be
// part of the query.
Result<std::vector<TopicMessage>> messages_of(Result<std::vector<sql::TopicMessageRow>> rows) {
    if (!rows) return error_of(std::move(rows).error());
    std::vector<TopicMessage> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
        out.push_back(TopicMessage{std::move(r.id), std::move(r.topic), std::move(r.payload), std::move(r.metadata),
                                   std::move(r.notes), r.created_at, r.expires_at});
    return out;
}

// Turns a count of changed rows into "did this hit anything": 0 gives false, 1 or more gives true.
// A failed statement stays an error and is not reported as false.
Result<bool> changed_any(Result<std::int64_t> changed) {
    if (!changed) return error_of(std::move(changed).error());
    return *changed > 0;
}

}  // namespace

// Both checks run before a connection is taken, so a rejected declaration never reaches the
// database. A missing retention and a retention of 0 are accepted; -1 is refused.
Status SqliteStorage::declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms) {
    if (mode != TopicMode::Log)
        return fail(QueueError::Config{fmt::format("only \"log\" topics are declarable, got {}", mode_display_name(mode))});
    if (retention_ms && *retention_ms < 0) return fail(QueueError::Config{"topic retention_ms must be non-negative"});
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        sql::TopicRow row{name, std::string(topic_mode_text(TopicMode::Log)), retention_ms, now_ms()};
        KESTRO_TRY(exec(c, sql::topics_upsert_row_sql(kSqlite, row)));
        return {};
    });
}

// The result has two layers: an error means the query failed, while an empty optional means that
// no topic has this name.
Result<std::optional<DeclaredTopic>> SqliteStorage::get_declared_topic(const std::string& name) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::optional<DeclaredTopic>> {
        auto row = query_one(c, sql::topics_by_name_select_sql(kSqlite, name), sql::read_topic_row);
        if (!row) return error_of(std::move(row).error());
        // `row` holds the error, `*row` tells whether a row was found, and `**row` is the row
        // itself, so the two checks must come in this order.
        if (!*row) return std::optional<DeclaredTopic>{};
        return std::optional<DeclaredTopic>(declared_of(std::move(**row)));
    });
}

Result<std::vector<DeclaredTopic>> SqliteStorage::list_declared_topics() {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<DeclaredTopic>> {
        // The select has no condition and no order, so callers get the whole table and must not
        // rely on the sequence.
        auto rows = query_as(c, sql::Select{.table = sql::topics::kTable, .items = sql::columns(sql::topics_row_columns_sql)},
                             sql::read_topic_row);
        if (!rows) return error_of(std::move(rows).error());
        std::vector<DeclaredTopic> out;
        out.reserve(rows->size());
        for (auto& row : *rows) out.push_back(declared_of(std::move(row)));
        return out;
    });
}

Status SqliteStorage::register_subscription(const NewSubscription& s) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        // The record carries no cursor: a subscription's read position is written through
        // ack_topic_cursor, not passed in at registration. The mode is stored as text and parsed
        // back in subscription_of.
        sql::NewSubscriptionRow row{s.topic,       s.subscription_name, s.task_name,   s.queue,
                                    s.active,      s.durable,           s.owner_worker_id, s.created_at,
                                    s.priority,    s.max_retries,       s.timeout_ms,  std::string(topic_mode_text(s.mode))};
        KESTRO_TRY(exec(c, sql::topic_subscriptions_upsert_row_sql(kSqlite, row)));
        return {};
    });
}

// Returns false when the delete matched no row, so removing an unknown subscription is not an
// error.
Result<bool> SqliteStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return changed_any(exec(c, sql::topic_subscriptions_delete_sql(kSqlite, topic, subscription_name)));
    });
}

// Changes the flag and leaves the subscription row in place, unlike unsubscribe. False means that
// the update hit no row.
Result<bool> SqliteStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                                    bool active) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return changed_any(exec(c, sql::topic_subscriptions_update_active_sql(kSqlite, active, topic, subscription_name)));
    });
}

// Reads the table without a condition, so inactive subscriptions are listed too;
// list_subscriptions_for_topic goes through a narrower select.
Result<std::vector<TopicSubscription>> SqliteStorage::list_subscriptions() {
    return with_connection(*this, [&](SqliteConnection& c) {
        return subscriptions_of(query_as(c,
                                         sql::Select{.table = sql::topic_subscriptions::kTable,
                                                     .items = sql::columns(sql::topic_subscriptions_row_columns_sql)},
                                         sql::read_topic_subscription_row));
    });
}

Result<std::vector<TopicSubscription>> SqliteStorage::list_subscriptions_for_topic(const std::string& topic) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return subscriptions_of(query_as(c, sql::topic_subscriptions_active_by_topic_select_sql(kSqlite, topic),
                                         sql::read_topic_subscription_row));
    });
}

Result<std::uint64_t> SqliteStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::uint64_t> {
        // The cutoff is the creation time that separates young subscriptions from old ones. With
        // the clock at 1,000,000 it is 940,000, so a subscription created at 950,000 is still
        // within its grace minute. The subtraction saturates instead of wrapping around.
        const std::int64_t cutoff = saturating_sub(now_ms(), kEphemeralGraceMs);
        auto deleted = exec(c, sql::topic_subscriptions_delete_orphaned_sql(kSqlite, live_workers, cutoff));
        if (!deleted) return error_of(std::move(deleted).error());
        return static_cast<std::uint64_t>(*deleted);
    });
}

Result<TopicMessage> SqliteStorage::publish_to_log_topic(const std::string& topic, Bytes payload,
                                                         const std::optional<std::string>& metadata,
                                                         const std::optional<std::string>& notes,
                                                         std::optional<std::int64_t> expires_at) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<TopicMessage> {
        // Version 7 UUIDs begin with a timestamp, so ids sort by creation time. The cursor read
        // depends on this, as it uses the id both as sort key and as position in the log.
        sql::TopicMessageRow row{uuid_v7(), topic, std::move(payload), metadata, notes, now_ms(), expires_at};
        KESTRO_TRY(exec(c, sql::topic_messages_insert_row_sql(kSqlite, row)));
        // The row's strings and payload are moved out here, which is possible only because the
        // insert has already used them. The caller gets the id and creation time that were stored.
        return TopicMessage{std::move(row.id), std::move(row.topic), std::move(row.payload), std::move(row.metadata),
                            std::move(row.notes), row.created_at, row.expires_at};
    });
}

// Reading does not move the cursor: calling this again before ack_topic_cursor starts from the
// same position and can return the same messages.
Result<std::vector<TopicMessage>> SqliteStorage::read_topic_messages(const std::string& topic,
                                                                     const std::string& subscription_name,
                                                                     std::int64_t limit) {
    // This guard also matters for negative values, since SQLite treats a negative LIMIT as no
    // limit at all.
    if (limit < 1) return std::vector<TopicMessage>{};
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<TopicMessage>> {
        auto cursor = query_one(c, sql::topic_subscriptions_cursor_select_sql(kSqlite, topic, subscription_name),
                                sql::read_cursor_only);
        if (!cursor) return error_of(std::move(cursor).error());
        if (!*cursor) return std::vector<TopicMessage>{};  // no such log subscription
        sql::Select s{.table = sql::topic_messages::kTable, .items = sql::columns(sql::topic_messages_row_columns_sql)};
        s.where = sql::topic_messages_topic_after_cursor(topic, **cursor);
        // The order must be fixed before the limit cuts the page. With messages 1 to 5, the cursor
        // at 2 and a limit of 2, the page is 3 and 4. Without the order it could contain 5, and
        // acknowledging that would skip 3 and 4.
        s.order_by = sql::topic_messages_id_order();
        s.limit = limit;
        return messages_of(query_as(c, s, sql::read_topic_message_row));
    });
}

// Acknowledges by position: later reads start after message_id, so earlier messages count as
// handled too. Pass the last id of a page only once the whole page is done.
Result<bool> SqliteStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                             const std::string& message_id) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return changed_any(exec(c, sql::topic_subscriptions_update_cursor_sql(kSqlite, message_id, topic, subscription_name)));
    });
}

Result<std::vector<TopicMessage>> SqliteStorage::lease_topic_messages(const std::string& topic,
                                                                      const std::string& subscription_name,
                                                                      std::int64_t limit, std::int64_t lease_ms,
                                                                      std::int64_t now) {
    if (limit < 1) return std::vector<TopicMessage>{};
    auto lease = checkout();
    if (!lease) return error_of(std::move(lease).error());
    // `c` points into `lease`, so `lease` has to stay in scope until the transaction below has
    // ended.
    SqliteConnection& c = **lease;
    // Only the presence of a row matters; its text is not used. Checking before the transaction
    // means that an unknown subscription returns an empty list without taking the write lock.
    auto known = query_one(c, sql::topic_subscriptions_mode_check_select_sql(kSqlite, topic, subscription_name),
                           sql::read_single_text);
    if (!known) return error_of(std::move(known).error());
    if (!*known) return std::vector<TopicMessage>{};
    // The candidate read and the delivery writes share one write lock, so two callers of the same
    // subscription never lease the same free message.
    return in_transaction(c, TxKind::Immediate, [&]() -> Result<std::vector<TopicMessage>> {
        auto candidates = messages_of(query_as(
            c, sql::topic_messages_lease_candidates_select_sql(kSqlite, subscription_name, topic, now, limit),
            sql::read_topic_message_row));
        if (!candidates) return candidates;
        // One deadline serves the whole batch: now 10,000 with a lease of 30,000 gives 40,000.
        // Saturating keeps a huge lease_ms at the largest value; a wrapped sum would lie in the
        // past and free the messages at once.
        const std::int64_t expires = saturating_add(now, lease_ms);
        for (const auto& message : *candidates) {
            sql::TopicDeliveryRow row{topic, subscription_name, message.id, false, 1, expires, now};
            // An upsert is needed because a message that comes back after a nack or an expired
            // lease already has a delivery row, which a plain insert would collide with.
            KESTRO_TRY(exec(c, sql::topic_deliveries_upsert_row_sql(kSqlite, row)));
        }
        // Reached only after the delivery rows are written, so the caller receives messages whose
        // lease is recorded.
        return candidates;
    });
}

// Settles a single message and leaves the others in the batch leased, unlike the cursor
// acknowledgement. As an update it creates nothing: without a matching delivery row the result is
// false.
Result<bool> SqliteStorage::ack_message(const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) {
    return with_connection(*this, [&](SqliteConnection& c) {
        return changed_any(exec(c, sql::topic_deliveries_update_acked_sql(kSqlite, topic, subscription_name, message_id)));
    });
}

// Gives a message back early. One leased until 40,000 and returned at 15,000 can be leased again
// right away instead of after the deadline. False means that no delivery row was changed.
Result<bool> SqliteStorage::nack_message(const std::string& topic, const std::string& subscription_name,
                                         const std::string& message_id) {
    return with_connection(*this, [&](SqliteConnection& c) {
        // A deadline of 0 has always passed: the next lease hands the message out again.
        return changed_any(
            exec(c, sql::topic_deliveries_update_lease_sql(kSqlite, 0, topic, subscription_name, message_id)));
    });
}

}  // namespace kestro::sqlite
