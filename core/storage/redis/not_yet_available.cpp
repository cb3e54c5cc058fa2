// Dead-letter listings, task logs, metrics reads, replays, periodic tasks and topics are not built on
// this store yet: each answers a clear error naming the operation. The maintenance calls a few of
// them on every tick; those answer "nothing to do" while nothing of their kind can exist yet.
#include "core/storage/redis/redis_storage.hpp"

namespace kestro::redis {
namespace {

// Builds only the error value, which callers wrap in fail(): unavailable("retry_dead") reads
// "retry_dead is not available on the Redis store yet". The name is passed by hand, so it must be
// changed along with the method's.
QueueError unavailable(std::string_view operation) {
    return QueueError::Other{fmt::format("{} is not available on the Redis store yet", operation)};
}

// True when the key does not exist (so a sweep over it has nothing to do).
Result<bool> absent(const RedisStorage& s, const std::string& k) {
    // A connection, command or reply failure is passed on as an error and is not taken for a
    // missing key, so a sweep cannot report "nothing to do" when the server did not answer.
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"EXISTS", k});
    if (!r) return fail(std::move(r).error());
    auto n = reply_integer(*r);
    if (!n) return fail(std::move(n).error());
    // EXISTS with one key answers 0 or 1. Redis removes a set, sorted set or list together with
    // its last element, so an emptied index counts as absent too.
    return *n == 0;
}

}  // namespace

// Fails before any connection is made, so the answer is the same whether or not the server can be
// reached and whatever id is given.
Result<std::string> RedisStorage::retry_dead(const std::string&, const Namespace&) { return fail(unavailable("retry_dead")); }
// An error and not false, since false would be a successful answer about the id.
Result<bool> RedisStorage::delete_dead(const std::string&, const Namespace&) { return fail(unavailable("delete_dead")); }
// The listings fail instead of returning an empty vector, which a caller could not tell from a
// store without dead jobs.
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(std::int64_t, std::int64_t, const Namespace&) {
    return fail(unavailable("dead_letters"));
}
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(std::int64_t, const std::optional<KeysetCursor>&,
                                                                   const Namespace&) {
    return fail(unavailable("dead_letters_after"));
}
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(const std::string&, std::int64_t, std::int64_t,
                                                                     const Namespace&) {
    return fail(unavailable("dead_letters_by_task"));
}
// Fails rather than answering 0, which would read as a purge that ran and found nothing.
Result<std::uint64_t> RedisStorage::purge_dead_by_task(const std::string&, const Namespace&) {
    return fail(unavailable("purge_dead_by_task"));
}
// Looks at no key first, so it fails on an empty store as well, unlike the calls below that go
// through absent().
Result<std::vector<DeadJobEntry>> RedisStorage::dlq_auto_retry_candidates(std::int64_t, std::int32_t, const Namespace&,
                                                                          const std::vector<std::string>&, std::int64_t) {
    return fail(unavailable("dlq_auto_retry_candidates"));
}
Result<std::uint64_t> RedisStorage::purge_dead(std::int64_t, const Namespace&) { return fail(unavailable("purge_dead")); }
Result<std::uint64_t> RedisStorage::purge_metrics(std::int64_t) { return fail(unavailable("purge_metrics")); }
// Succeeds with 0 while logs:all does not exist, which is true for any cutoff, so the cutoff is
// not used. Once the key exists the call fails, because answering 0 would hide entries that were
// not purged.
Result<std::uint64_t> RedisStorage::purge_task_logs(std::int64_t cutoff) {
    (void)cutoff;
    auto none = absent(*this, key({"logs", "all"}));
    if (!none) return fail(std::move(none).error());
    if (*none) return std::uint64_t{0};
    return fail(unavailable("purge_task_logs"));
}
// Fails for a given TTL and for none alike; the argument is not looked at.
Result<std::uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<std::int64_t>) {
    return fail(unavailable("purge_dead_with_ttl"));
}

// Stores nothing before failing, so this call cannot create the logs:all key that purge_task_logs
// tests for.
Status RedisStorage::write_task_log(const std::string&, const std::string&, const std::string&, const std::string&,
                                    const std::optional<std::string>&, const Namespace&) {
    return fail(unavailable("write_task_log"));
}
Result<std::vector<LogEntry>> RedisStorage::get_task_logs(const std::string&, const Namespace&) {
    return fail(unavailable("get_task_logs"));
}
Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const std::optional<std::string>&,
                                                            const std::optional<std::string>&, std::int64_t,
                                                            std::int64_t, const Namespace&) {
    return fail(unavailable("query_task_logs"));
}
Result<std::vector<MetricEntry>> RedisStorage::get_metrics(const std::optional<std::string>&, std::int64_t,
                                                           const Namespace&) {
    return fail(unavailable("get_metrics"));
}
Status RedisStorage::record_replay(const std::string&, const std::string&, const std::optional<Bytes>&,
                                   const std::optional<Bytes>&, const std::optional<std::string>&,
                                   const std::optional<std::string>&) {
    return fail(unavailable("record_replay"));
}
Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(const std::string&) {
    return fail(unavailable("get_replay_history"));
}
// Fails without touching periodic:due, the key due_periodic_tasks tests, so a refused registration
// does not turn that scan's empty answer into an error.
Status RedisStorage::register_periodic(const PeriodicEntry&) { return fail(unavailable("register_periodic")); }
Result<std::vector<PeriodicEntry>> RedisStorage::list_periodic() { return fail(unavailable("list_periodic")); }
Result<bool> RedisStorage::delete_periodic(const std::string&) { return fail(unavailable("delete_periodic")); }
Result<bool> RedisStorage::set_periodic_enabled(const std::string&, bool) {
    return fail(unavailable("set_periodic_enabled"));
}
// Returns an empty list while periodic:due is missing, so a regular scan can go on without an
// error. If the key exists there may be due tasks, and the call fails rather than pass over them
// in silence. The time argument has no part in the choice.
Result<std::vector<PeriodicEntry>> RedisStorage::due_periodic_tasks(std::int64_t) {
    auto none = absent(*this, key({"periodic", "due"}));
    if (!none) return fail(std::move(none).error());
    if (*none) return std::vector<PeriodicEntry>{};
    return fail(unavailable("due_periodic_tasks"));
}
Status RedisStorage::update_periodic_schedule(const std::string&, std::int64_t, std::int64_t) {
    return fail(unavailable("update_periodic_schedule"));
}

Status RedisStorage::declare_topic(const std::string&, TopicMode, std::optional<std::int64_t>) {
    return fail(unavailable("declare_topic"));
}
// The result has three outcomes: an error, an empty optional and a topic. The error is used so
// that callers do not take the topic for one that was looked up and not found.
Result<std::optional<DeclaredTopic>> RedisStorage::get_declared_topic(const std::string&) {
    return fail(unavailable("get_declared_topic"));
}
Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() { return fail(unavailable("list_declared_topics")); }
// As with the other writes here, the error comes before any key is changed, so there is nothing to
// undo after it.
Status RedisStorage::register_subscription(const NewSubscription&) { return fail(unavailable("register_subscription")); }
Result<bool> RedisStorage::unsubscribe(const std::string&, const std::string&) { return fail(unavailable("unsubscribe")); }
Result<bool> RedisStorage::set_subscription_active(const std::string&, const std::string&, bool) {
    return fail(unavailable("set_subscription_active"));
}
Result<std::vector<TopicSubscription>> RedisStorage::list_subscriptions() { return fail(unavailable("list_subscriptions")); }
Result<std::vector<TopicSubscription>> RedisStorage::list_subscriptions_for_topic(const std::string&) {
    return fail(unavailable("list_subscriptions_for_topic"));
}
// The given names are ignored: without subs:all there is no subscription to reap whatever they
// are, so 0 is exact. With the key present the call fails.
Result<std::uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>&) {
    auto none = absent(*this, key({"subs", "all"}));
    if (!none) return fail(std::move(none).error());
    if (*none) return std::uint64_t{0};
    return fail(unavailable("reap_ephemeral_subscriptions"));
}
// The payload is taken by value and dropped with the error, so a caller that moved it in and wants
// to try elsewhere must keep a copy.
Result<TopicMessage> RedisStorage::publish_to_log_topic(const std::string&, Bytes, const std::optional<std::string>&,
                                                        const std::optional<std::string>&, std::optional<std::int64_t>) {
    return fail(unavailable("publish_to_log_topic"));
}
// An empty vector would look like a reader that has caught up, so a polling caller gets the error
// instead.
Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(const std::string&, const std::string&, std::int64_t) {
    return fail(unavailable("read_topic_messages"));
}
Result<bool> RedisStorage::ack_topic_cursor(const std::string&, const std::string&, const std::string&) {
    return fail(unavailable("ack_topic_cursor"));
}
Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(const std::string&, const std::string&, std::int64_t,
                                                                     std::int64_t, std::int64_t) {
    return fail(unavailable("lease_topic_messages"));
}
// False would be a successful answer about the message, so both ack_message and nack_message
// report the error and leave the caller in no doubt that nothing was recorded.
Result<bool> RedisStorage::ack_message(const std::string&, const std::string&, const std::string&) {
    return fail(unavailable("ack_message"));
}
Result<bool> RedisStorage::nack_message(const std::string&, const std::string&, const std::string&) {
    return fail(unavailable("nack_message"));
}
Result<std::vector<TopicLogStats>> RedisStorage::topic_log_stats() { return fail(unavailable("topic_log_stats")); }
Result<std::vector<SubscriptionBacklog>> RedisStorage::topic_backlog_stats() {
    return fail(unavailable("topic_backlog_stats"));
}
// Tests the key topics, made of a single part, and answers 0 while it is absent. Neither number is
// used, as no limit matters when there are no messages. A failed check is returned as it is, not
// as 0.
Result<std::uint64_t> RedisStorage::purge_topic_messages(std::int64_t, std::int64_t) {
    auto none = absent(*this, key({"topics"}));
    if (!none) return fail(std::move(none).error());
    if (*none) return std::uint64_t{0};
    return fail(unavailable("purge_topic_messages"));
}

}  // namespace kestro::redis
