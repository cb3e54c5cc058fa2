// Declared topics, subscriptions, log-topic messages and leased deliveries: the shared code of both SQL stores.
#include "core/storage/sql/store/topics.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

// An absent retention is handed on as absent, matching the optional field that DeclaredTopic
// carries.
Status PostgresStorage::declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms) {
    return sql_store::declare_topic(*this, name, mode, retention_ms);
}

// There are three outcomes to tell apart: an error, a success that holds no topic, and a success
// that holds one. Callers therefore unwrap twice.
Result<std::optional<DeclaredTopic>> PostgresStorage::get_declared_topic(const std::string& name) {
    return sql_store::get_declared_topic(*this, name);
}

Result<std::vector<DeclaredTopic>> PostgresStorage::list_declared_topics() {
    return sql_store::list_declared_topics(*this);
}

// NewSubscription has no cursor field, so a caller cannot choose a starting position through this
// call.
Status PostgresStorage::register_subscription(const NewSubscription& s) {
    return sql_store::register_subscription(*this, s);
}

Result<bool> PostgresStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) {
    return sql_store::unsubscribe(*this, topic, subscription_name);
}

Result<bool> PostgresStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name, bool active) {
    return sql_store::set_subscription_active(*this, topic, subscription_name, active);
}

Result<std::vector<TopicSubscription>> PostgresStorage::list_subscriptions() {
    return sql_store::list_subscriptions(*this);
}

Result<std::vector<TopicSubscription>> PostgresStorage::list_subscriptions_for_topic(const std::string& topic) {
    return sql_store::list_subscriptions_for_topic(*this, topic);
}

// The caller decides who counts as alive. An empty list gets no special treatment in this method
// and is forwarded like any other.
Result<std::uint64_t> PostgresStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) {
    return sql_store::reap_ephemeral_subscriptions(*this, live_workers);
}

// The payload arrives by value and is moved on, which lets the shared function take over the bytes
// instead of copying them. It must not be read after the move.
Result<TopicMessage> PostgresStorage::publish_to_log_topic(const std::string& topic, Bytes payload, const std::optional<std::string>& metadata, const std::optional<std::string>& notes, std::optional<std::int64_t> expires_at) {
    return sql_store::publish_to_log_topic(*this, topic, std::move(payload), metadata, notes, expires_at);
}

Result<std::vector<TopicMessage>> PostgresStorage::read_topic_messages(const std::string& topic, const std::string& subscription_name, std::int64_t limit) {
    return sql_store::read_topic_messages(*this, topic, subscription_name, limit);
}

// One message id is enough to mark a position, because the ids of a log topic sort in publish
// order.
Result<bool> PostgresStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name, const std::string& message_id) {
    return sql_store::ack_topic_cursor(*this, topic, subscription_name, message_id);
}

// `limit`, `lease_ms` and `now` are a row count, a duration and a point in time, yet all three
// have the same integer type. The compiler accepts them in a wrong order, so keep the sequence
// when changing a call.
Result<std::vector<TopicMessage>> PostgresStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name, std::int64_t limit, std::int64_t lease_ms, std::int64_t now) {
    return sql_store::lease_topic_messages(*this, topic, subscription_name, limit, lease_ms, now);
}

// The parameters are identical to those of ack_topic_cursor and nack_message, so calling the wrong
// one of the three still compiles.
Result<bool> PostgresStorage::ack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) {
    return sql_store::ack_message(*this, topic, subscription_name, message_id);
}

Result<bool> PostgresStorage::nack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) {
    return sql_store::nack_message(*this, topic, subscription_name, message_id);
}

}  // namespace kestro::postgres
