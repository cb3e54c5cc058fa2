// Facade: topics, subscriptions, topic statistics and the subscription reaper.
#include <algorithm>

#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"

namespace kestro {

namespace {
// Passes topic, subscription and message calls through visit to the selected backend, without
// checking arguments or altering results. The exception is reap_ephemeral_subscriptions_if_leader,
// which builds on the plain calls: it takes a lock when given a worker id, reads the live workers,
// and hands that list to reap_ephemeral_subscriptions. That order matters, because the reaper acts
// on whatever list it receives.
constexpr std::int64_t kWorkerDeadAfterMs = 30'000;
}

Status Storage::declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms) {
    return visit([&](auto& s) { return s.declare_topic(name, mode, retention_ms); });
}

Result<std::optional<DeclaredTopic>> Storage::get_declared_topic(const std::string& name) {
    return visit([&](auto& s) { return s.get_declared_topic(name); });
}

Result<std::vector<DeclaredTopic>> Storage::list_declared_topics() {
    return visit([](auto& s) { return s.list_declared_topics(); });
}

Status Storage::register_subscription(const NewSubscription& subscription) {
    return visit([&](auto& s) { return s.register_subscription(subscription); });
}

Result<bool> Storage::unsubscribe(const std::string& topic, const std::string& subscription_name) {
    return visit([&](auto& s) { return s.unsubscribe(topic, subscription_name); });
}

Result<bool> Storage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                              bool active) {
    return visit([&](auto& s) { return s.set_subscription_active(topic, subscription_name, active); });
}

Result<std::vector<TopicSubscription>> Storage::list_subscriptions() {
    return visit([](auto& s) { return s.list_subscriptions(); });
}

Result<std::vector<TopicSubscription>> Storage::list_subscriptions_for_topic(const std::string& topic) {
    return visit([&](auto& s) { return s.list_subscriptions_for_topic(topic); });
}

// Adds no leadership check and no guard against an empty list; the _if_leader variant below
// supplies both before calling this.
Result<std::uint64_t> Storage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) {
    return visit([&](auto& s) { return s.reap_ephemeral_subscriptions(live_workers); });
}

Result<TopicMessage> Storage::publish_to_log_topic(const std::string& topic, Bytes payload,
                                                   const std::optional<std::string>& metadata,
                                                   const std::optional<std::string>& notes,
                                                   std::optional<std::int64_t> expires_at) {
    // The payload is moved into the backend call rather than copied, so the lambda can run only
    // once per publish; a second run would find a moved-from payload.
    return visit([&](auto& s) { return s.publish_to_log_topic(topic, std::move(payload), metadata, notes, expires_at); });
}

Result<std::vector<TopicMessage>> Storage::read_topic_messages(const std::string& topic,
                                                               const std::string& subscription_name, std::int64_t limit) {
    return visit([&](auto& s) { return s.read_topic_messages(topic, subscription_name, limit); });
}

// Takes the same three string types as ack_message, but the last one is a cursor here and a
// message id there. The compiler cannot catch a mix-up, or two swapped arguments.
Result<bool> Storage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                       const std::string& cursor) {
    return visit([&](auto& s) { return s.ack_topic_cursor(topic, subscription_name, cursor); });
}

Result<std::vector<TopicMessage>> Storage::lease_topic_messages(const std::string& topic,
                                                                const std::string& subscription_name, std::int64_t limit,
                                                                std::int64_t lease_ms, std::int64_t now) {
    // limit, lease_ms and now are all 64-bit integers, so a swapped pair would still compile. The
    // time comes from the caller; this layer reads no clock for it.
    return visit([&](auto& s) { return s.lease_topic_messages(topic, subscription_name, limit, lease_ms, now); });
}

Result<bool> Storage::ack_message(const std::string& topic, const std::string& subscription_name,
                                  const std::string& message_id) {
    return visit([&](auto& s) { return s.ack_message(topic, subscription_name, message_id); });
}

Result<bool> Storage::nack_message(const std::string& topic, const std::string& subscription_name,
                                   const std::string& message_id) {
    return visit([&](auto& s) { return s.nack_message(topic, subscription_name, message_id); });
}

Result<std::vector<TopicLogStats>> Storage::topic_log_stats() {
    return visit([](auto& s) { return s.topic_log_stats(); });
}

Result<std::vector<SubscriptionBacklog>> Storage::topic_backlog_stats() {
    return visit([](auto& s) { return s.topic_backlog_stats(); });
}

Result<std::uint64_t> Storage::purge_topic_messages(std::int64_t now, std::int64_t limit) {
    return visit([&](auto& s) { return s.purge_topic_messages(now, limit); });
}

// Returns the number the reaper reports, or 0 when this call had nothing it may do. Without a
// worker id the lock step is skipped and the reap runs regardless of who holds the lock.
Result<std::uint64_t> Storage::reap_ephemeral_subscriptions_if_leader(const std::optional<std::string>& worker_id) {
    if (worker_id) {
        // The lock is not released here, so a later call by the same worker goes through this
        // extend-or-acquire step again.
        auto held = extend_or_acquire_lock("kestro:reaper", *worker_id, 15'000);
        if (!held) return std::unexpected(std::move(held).error());
        // Another holder is a normal outcome, so it yields 0 rather than an error.
        if (!*held) return 0;
    }
    // With the clock at 1,000,000 the cutoff passed is 970,000. A clock reading of 0 gives
    // -30,000, which is still a valid argument.
    auto live = live_workers(saturating_sub(now_ms(), kWorkerDeadAfterMs));
    // A failed registry read ends the call before anything is reaped, so an error is never
    // mistaken for an empty list of workers.
    if (!live) return std::unexpected(std::move(live).error());
    // The caller is alive whatever the registry says; an empty reading is a registry not yet written
    // (or just reaped), never proof that every owner is gone.
    if (worker_id && std::find(live->begin(), live->end(), *worker_id) == live->end()) live->push_back(*worker_id);
    // Reachable only without a worker id, since a given id has just been put in the list if it was
    // absent.
    if (live->empty()) return 0;
    return reap_ephemeral_subscriptions(*live);
}

}  // namespace kestro
