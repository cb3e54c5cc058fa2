// Topics and subscriptions: publish with its log append and fan-out, declarations, subscription
// management and the log readers. Nothing here is namespaced except the jobs a publish creates.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>

#include "core/util/clock.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/time_args.hpp"

namespace kestro::py {
namespace {

// Everything a publish needs, copied out of the Python arguments before the interpreter lock is
// released.
struct TopicPublishRequest {
    std::string topic;
    Bytes payload;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> metadata;
    std::optional<std::string> notes;
    std::optional<std::string> namespace_;
    // Empty means the publisher gave no value. This field, max_retries and timeout_ms then fall
    // back to the subscription's setting and after that to the queue defaults held below.
    std::optional<std::int32_t> priority;
    std::optional<std::int32_t> max_retries;
    std::optional<std::int64_t> timeout_ms;
    // An absolute time in milliseconds, like scheduled_at, whereas timeout_ms and result_ttl_ms
    // are durations.
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> result_ttl_ms;
    std::int64_t scheduled_at = 0;
    // The three defaults are copied from the queue so that the job builder needs nothing but this
    // request and a subscription.
    std::int32_t default_priority = 0;
    std::int32_t default_max_retries = 0;
    std::int64_t default_timeout_ms = 0;
};

// The publisher's notes object with "topic" and "subscription" set; anything that is not a JSON
// object starts from an empty one. Keys come out in ascending byte order, without whitespace.
std::string delivery_notes(const std::optional<std::string>& notes, const std::string& topic,
                           const std::string& subscription) {
    nlohmann::json object = nlohmann::json::object();
    if (notes) {
        // The false argument turns parse exceptions off. Malformed text yields a discarded value,
        // which is not an object, so it takes the same path as a valid array or number and the
        // empty object stays.
        nlohmann::json parsed = nlohmann::json::parse(*notes, nullptr, false);
        if (parsed.is_object()) object = std::move(parsed);
    }
    // These assignments come after the publisher's object is taken over, so its own "topic" or
    // "subscription" entries are overwritten.
    object["topic"] = topic;
    object["subscription"] = subscription;
    // The replace handler substitutes the Unicode replacement character for invalid UTF-8. The
    // default handler would throw, here in the middle of a publish.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the job for one subscription. Priority, retries and timeout take the first value present
// among publisher, subscription and queue default, so an explicit priority of 0 from the publisher
// still beats a subscription's 5. With an idempotency key "k", topic "ab" and subscription "c"
// give the unique key "k::2:1:abc", while "a" and "bc" give "k::1:2:abc". The lengths are in
// bytes.
NewJob build_topic_delivery_job(const TopicPublishRequest& r, const TopicSubscription& s) {
    NewJob job;
    job.task_name = s.task_name;
    job.queue = s.queue;
    job.payload = r.payload;
    job.priority = r.priority.value_or(s.priority.value_or(r.default_priority));
    job.max_retries = r.max_retries.value_or(s.max_retries.value_or(r.default_max_retries));
    job.timeout_ms = r.timeout_ms.value_or(s.timeout_ms.value_or(r.default_timeout_ms));
    // Each job of one publish gets the same schedule and expiry, because both were fixed before
    // the fan-out.
    job.scheduled_at = r.scheduled_at;
    job.expires_at = r.expires_at;
    // There is no fallback for this one: if the publisher gave no result_ttl, the job carries
    // none.
    job.result_ttl_ms = r.result_ttl_ms;
    // The lengths keep two different (topic, subscription) pairs from ever sharing a key.
    if (r.idempotency_key)
        job.unique_key = fmt::format("{}::{}:{}:{}{}", *r.idempotency_key, r.topic.size(), s.subscription_name.size(),
                                     r.topic, s.subscription_name);
    job.metadata = r.metadata;
    // Each job gets its own notes, as the subscription name differs. The log append in
    // publish_to_topic stores the publisher's notes as they were given.
    job.notes = delivery_notes(r.notes, r.topic, s.subscription_name);
    job.namespace_ = r.namespace_;
    return job;
}

std::vector<NewJob> collect_topic_delivery_jobs(const TopicPublishRequest& r,
                                                const std::vector<TopicSubscription>& subscriptions) {
    std::vector<NewJob> jobs;
    // Log subscriptions get no job, as their consumers read the message from the log. The result
    // can therefore be empty even when the topic has subscribers.
    for (const TopicSubscription& s : subscriptions)
        if (s.mode == TopicMode::Fanout) jobs.push_back(build_topic_delivery_job(r, s));
    return jobs;
}

// The log append and the job insert are separate store calls: a failed insert leaves the appended
// message in place.
Result<std::vector<Job>> publish_to_topic(Storage& storage, const TopicPublishRequest& r) {
    // One read of the subscriptions drives both the log decision and the fan-out, so the two agree
    // on who is subscribed. This function runs without the interpreter lock, which is why it
    // returns errors as values and leaves raising to publish.
    auto subscriptions = storage.list_subscriptions_for_topic(r.topic);
    if (!subscriptions) return std::unexpected(std::move(subscriptions).error());
    bool log_subscriber = false;
    for (const TopicSubscription& s : *subscriptions) log_subscriber = log_subscriber || s.mode == TopicMode::Log;
    // A single append serves however many log subscriptions there are, since each one tracks its
    // own position in the log.
    if (log_subscriber) {
        auto appended = storage.publish_to_log_topic(r.topic, r.payload, r.metadata, r.notes, r.expires_at);
        // Returning here means that a failed append creates no jobs.
        if (!appended) return std::unexpected(std::move(appended).error());
    } else {
        // The declaration is looked up only when no log subscriber was found. It is what keeps
        // messages on a topic that nobody reads yet.
        auto declared = storage.get_declared_topic(r.topic);
        if (!declared) return std::unexpected(std::move(declared).error());
        // Two layers are unpacked: the result was checked above, and the optional inside it is
        // empty for an undeclared topic. In that case, or with a fanout declaration, nothing is
        // appended.
        if (*declared && (*declared)->mode == TopicMode::Log) {
            // A local copy, so a retention-based expiry applies to the log message alone and the
            // jobs below keep the publisher's value.
            std::optional<std::int64_t> expires_at = r.expires_at;
            // An expiry from the publisher wins over the declared retention. Otherwise, with a
            // retention of 60000 and a clock at 1000000, the message expires at 1060000.
            if (!expires_at && (*declared)->retention_ms) {
                std::int64_t at = 0;
                // On overflow the builtin leaves a wrapped value in at, so the largest integer
                // replaces it and a huge retention doesn't become an expiry in the past.
                if (__builtin_add_overflow(now_ms(), *(*declared)->retention_ms, &at))
                    at = std::numeric_limits<std::int64_t>::max();
                expires_at = at;
            }
            auto appended = storage.publish_to_log_topic(r.topic, r.payload, r.metadata, r.notes, expires_at);
            if (!appended) return std::unexpected(std::move(appended).error());
        }
    }
    // The jobs are built after the log step, so by now the message is already in the log if the
    // topic keeps one.
    std::vector<NewJob> jobs = collect_topic_delivery_jobs(r, *subscriptions);
    // With no fanout subscription the publish still succeeds and returns an empty list, and the
    // store is spared an empty batch.
    if (jobs.empty()) return std::vector<Job>{};
    // One test is enough for the whole batch: the key belongs to the request, so either every job
    // has a unique_key or none does.
    if (r.idempotency_key) return storage.enqueue_unique_batch(std::move(jobs));
    return storage.enqueue_batch(std::move(jobs));
}

// Matches the exact lower-case words. declare_topic uses it as well, so a bad topic mode is
// reported with the same text.
TopicMode parse_subscription_mode(const std::string& text) {
    if (text == "fanout") return TopicMode::Fanout;
    if (text == "log") return TopicMode::Log;
    // This call must not return, as the function has no value to give after it.
    raise_value_error(fmt::format("unknown subscription mode '{}' (expected 'fanout' or 'log')", text));
}

// Used for both plain reads and leases. Python callers take the fields by position, so their order
// is part of the interface. It needs the interpreter lock.
pyb::list message_tuples(const std::vector<TopicMessage>& messages) {
    pyb::list out;
    for (const TopicMessage& m : messages)
        out.append(pyb::make_tuple(m.id, bytes_object(m.payload), m.metadata, m.notes, m.created_at));
    return out;
}

// Only topic and payload are required. The names must stay in the order of the slot numbers that
// publish reads, from 0 to 10.
const ParameterList kPublish{"PyQueue",
                             "publish",
                             {"topic", "payload", "idempotency_key", "metadata", "notes", "priority", "delay_seconds",
                              "max_retries", "timeout", "expires", "result_ttl"},
                             2};
const ParameterList kDeclareTopic{"PyQueue", "declare_topic", {"name", "mode", "retention_ms"}, 2};
// The first three names are required. The fallbacks for queue, durable and mode are in
// register_subscription and must match the signature text in the docstring.
const ParameterList kRegisterSubscription{"PyQueue",
                                          "register_subscription",
                                          {"topic", "subscription_name", "task_name", "queue", "durable",
                                           "owner_worker_id", "priority", "max_retries", "timeout_ms", "mode"},
                                          3};
const ParameterList kUnsubscribe{"PyQueue", "unsubscribe", {"topic", "subscription_name"}, 2};
const ParameterList kSetSubscriptionActive{
    "PyQueue", "set_subscription_active", {"topic", "subscription_name", "active"}, 3};
const ParameterList kListSubscriptions{"PyQueue", "list_subscriptions", {"topic"}, 0};
const ParameterList kReadTopicMessages{"PyQueue", "read_topic_messages", {"topic", "subscription_name", "limit"}, 3};
const ParameterList kAckTopicCursor{"PyQueue", "ack_topic_cursor", {"topic", "subscription_name", "cursor"}, 3};
const ParameterList kLeaseTopicMessages{
    "PyQueue", "lease_topic_messages", {"topic", "subscription_name", "limit", "visibility_ms"}, 4};
const ParameterList kAckMessage{"PyQueue", "ack_message", {"topic", "subscription_name", "message_id"}, 3};
const ParameterList kNackMessage{"PyQueue", "nack_message", {"topic", "subscription_name", "message_id"}, 3};
const ParameterList kReapEphemeral{"PyQueue", "reap_ephemeral_subscriptions", {"worker_id"}, 0};

// Converts all arguments first, then checks ranges, and only then calls the store. A value of the
// wrong type is thus reported before one that is out of range, and either one stops the publish
// before anything is written.
pyb::object publish(PyQueue& q, const Frame& f) {
    TopicPublishRequest r;
    r.topic = f.get<std::string>(0);
    r.payload = f.get<Bytes>(1);
    r.idempotency_key = f.opt<std::string>(2);
    r.metadata = f.opt<std::string>(3);
    r.notes = f.opt<std::string>(4);
    r.priority = f.opt<std::int32_t>(5);
    // The delay, timeout, expiry and result TTL are kept in locals, because they arrive in seconds
    // and the request holds milliseconds.
    auto delay_seconds = f.opt<double>(6);
    r.max_retries = f.opt<std::int32_t>(7);
    auto timeout = f.opt<std::int64_t>(8);
    auto expires = f.opt<double>(9);
    auto result_ttl = f.opt<std::int64_t>(10);

    // One clock reading serves both offsets. At 1000000, a delay of 1.5 schedules the jobs for
    // 1001500 and an expiry of 60 gives 1060000. The expiry counts from the publish and not from
    // the delayed start.
    const std::int64_t now = now_ms();
    // False leaves out the separate "too large" check, so an oversized delay is reported by the
    // overflow check on the sum.
    r.scheduled_at = delay_seconds ? checked_offset(now, *delay_seconds, "delay_seconds", false) : now;
    if (expires) r.expires_at = checked_offset(now, *expires, "expires", false);
    // Whole seconds, refused only when the product leaves the 64-bit range. The sign is not
    // checked here, nor is it for timeout.
    if (result_ttl) r.result_ttl_ms = times_1000(*result_ttl, "result_ttl too large, would overflow");
    if (timeout) r.timeout_ms = times_1000(*timeout, "timeout too large, would overflow");
    // The namespace goes to the jobs only, as the subscription lookup and the log append take
    // none.
    r.namespace_ = q.namespace_;
    r.default_priority = q.default_priority;
    r.default_max_retries = q.default_retry;
    // This one saturates where the publisher's own timeout raises, so a huge queue setting can't
    // make every publish fail. The usual 300 seconds become 300000.
    r.default_timeout_ms = saturating_times_1000(q.default_timeout);
    // The request is passed by reference and outlives the call, which finishes before without_gil
    // returns. The job list is built last, with the interpreter lock held again.
    return py_job_list(unwrap(without_gil([&] { return publish_to_topic(q.storage, r); })));
}

// Fills the whole subscription from the arguments and validates it before the one store call, so a
// refused registration writes nothing.
void register_subscription(PyQueue& q, const Frame& f) {
    NewSubscription s;
    s.topic = f.get<std::string>(0);
    s.subscription_name = f.get<std::string>(1);
    s.task_name = f.get<std::string>(2);
    s.queue = f.get<std::string>(3, "default");
    s.durable = f.get<bool>(4, true);
    s.owner_worker_id = f.opt<std::string>(5);
    // When left empty, this and the next two fields let a publish fall through to the queue
    // defaults for its jobs.
    s.priority = f.opt<std::int32_t>(6);
    s.max_retries = f.opt<std::int32_t>(7);
    // Already in milliseconds and stored without conversion, unlike the timeout argument of
    // publish, which is in seconds.
    s.timeout_ms = f.opt<std::int64_t>(8);
    // Only read here and parsed after the owner check, so when both are wrong the caller hears
    // about the missing owner first.
    auto mode = f.get<std::string>(9, "fanout");
    // An ephemeral subscription is reaped with its owner; without one it could never be reaped.
    if (!s.durable && !s.owner_worker_id)
        raise_value_error("an ephemeral subscription (durable=false) requires owner_worker_id");
    s.created_at = now_ms();
    s.mode = parse_subscription_mode(mode);
    // This is the value for a new subscription. One that was paused stays paused when it is
    // registered again.
    s.active = true;
    unwrap(without_gil([&] { return q.storage.register_subscription(s); }));
}

// The methods are attached by the lambda given to this object's constructor; nothing calls it by
// name. In each body the arguments are copied to C++ values first, the store runs without the
// interpreter lock, and Python results are built once it is back.
MethodBlock<PyQueue> topics_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kPublish,
               "publish($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
               "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)\n--\n\n"
               "Publish to a topic: one job per active fanout subscription, one log message\nwhen the topic has a "
               "log subscriber or a log declaration. Returns the jobs.",
               publish);
    def_method(cls, kDeclareTopic,
               "declare_topic($self, name, mode, retention_ms=None)\n--\n\nDeclare a log topic, so its messages are "
               "kept even without subscribers.",
               [](PyQueue& q, const Frame& f) {
                   auto name = f.get<std::string>(0);
                   auto mode_text = f.get<std::string>(1);
                   // If this is left out, publish derives no expiry for the topic's messages, and
                   // only an expiry given by the publisher applies.
                   auto retention_ms = f.opt<std::int64_t>(2);
                   // The mode is parsed before the lock is released, because a bad one raises a
                   // Python exception. "fanout" is accepted too, although publish acts only on a
                   // log declaration.
                   TopicMode mode = parse_subscription_mode(mode_text);
                   unwrap(without_gil([&] { return q.storage.declare_topic(name, mode, retention_ms); }));
               });
    def_noargs(cls, "list_declared_topics",
               "list_declared_topics($self)\n--\n\nDeclared topics as (name, mode, retention_ms, created_at) tuples.",
               [](PyQueue& q) {
                   auto topics = unwrap(without_gil([&] { return q.storage.list_declared_topics(); }));
                   pyb::list out;
                   // The mode is returned as text, so Python never sees the enum's numeric values.
                   for (const DeclaredTopic& t : topics)
                       out.append(pyb::make_tuple(t.name, std::string(topic_mode_text(t.mode)), t.retention_ms,
                                                  t.created_at));
                   return out;
               });
    def_method(cls, kRegisterSubscription,
               "register_subscription($self, topic, subscription_name, task_name, queue=\"default\", durable=True, "
               "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode=\"fanout\")\n--\n\n"
               "Register or update a subscription. Re-registering keeps its active flag and cursor.",
               register_subscription);
    def_method(cls, kUnsubscribe,
               "unsubscribe($self, topic, subscription_name)\n--\n\nRemove a subscription. Returns False when none "
               "matched.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.get<std::string>(0);
                   auto name = f.get<std::string>(1);
                   return unwrap(without_gil([&] { return q.storage.unsubscribe(topic, name); }));
               });
    def_method(cls, kSetSubscriptionActive,
               "set_subscription_active($self, topic, subscription_name, active)\n--\n\nPause or resume a "
               "subscription. Returns False when none matched.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.get<std::string>(0);
                   auto name = f.get<std::string>(1);
                   auto active = f.get<bool>(2);
                   return unwrap(without_gil([&] { return q.storage.set_subscription_active(topic, name, active); }));
               });
    def_method(cls, kListSubscriptions,
               "list_subscriptions($self, topic=None)\n--\n\nSubscriptions as (topic, subscription_name, task_name, "
               "queue, active, durable)\ntuples: every one without a topic, else the topic's active ones.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.opt<std::string>(0);
                   auto subscriptions = unwrap(without_gil([&] {
                       // The test is for presence, so an empty string still selects the query for
                       // one topic. The two queries differ in more than the topic: only the one
                       // without a topic includes paused subscriptions.
                       return topic ? q.storage.list_subscriptions_for_topic(*topic) : q.storage.list_subscriptions();
                   }));
                   pyb::list out;
                   for (const TopicSubscription& s : subscriptions)
                       out.append(pyb::make_tuple(s.topic, s.subscription_name, s.task_name, s.queue, s.active,
                                                  s.durable));
                   return out;
               });
    def_method(cls, kReadTopicMessages,
               "read_topic_messages($self, topic, subscription_name, limit)\n--\n\nUp to `limit` log messages after "
               "the subscription's cursor, oldest first,\nas (id, payload, metadata, notes, created_at) tuples.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.get<std::string>(0);
                   auto name = f.get<std::string>(1);
                   auto limit = f.get<std::int64_t>(2);
                   // No acknowledgement is made here. A consumer moves on by calling
                   // ack_topic_cursor once it has handled the messages.
                   return message_tuples(
                       unwrap(without_gil([&] { return q.storage.read_topic_messages(topic, name, limit); })));
               });
    def_method(cls, kAckTopicCursor,
               "ack_topic_cursor($self, topic, subscription_name, cursor)\n--\n\nMove a log subscription's cursor "
               "forward. Returns False when it did not move.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.get<std::string>(0);
                   auto name = f.get<std::string>(1);
                   auto cursor = f.get<std::string>(2);
                   // The cursor is passed on as the text it came in. Whether it lies ahead of the
                   // current one is for the store to decide, and its answer is returned unchanged.
                   return unwrap(without_gil([&] { return q.storage.ack_topic_cursor(topic, name, cursor); }));
               });
    def_method(cls, kLeaseTopicMessages,
               "lease_topic_messages($self, topic, subscription_name, limit, visibility_ms)\n--\n\nLease up to "
               "`limit` unsettled log messages for `visibility_ms`.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.get<std::string>(0);
                   auto name = f.get<std::string>(1);
                   auto limit = f.get<std::int64_t>(2);
                   auto visibility_ms = f.get<std::int64_t>(3);
                   return message_tuples(unwrap(without_gil([&] {
                       // The clock is read inside the lambda, right at the store call, so time
                       // spent converting arguments doesn't shorten the lease.
                       return q.storage.lease_topic_messages(topic, name, limit, visibility_ms, now_ms());
                   })));
               });
    def_method(cls, kAckMessage,
               "ack_message($self, topic, subscription_name, message_id)\n--\n\nSettle a leased message. Returns "
               "False when there was nothing to acknowledge.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.get<std::string>(0);
                   auto name = f.get<std::string>(1);
                   // This is the id that lease_topic_messages returned as the first field of the
                   // message's tuple.
                   auto id = f.get<std::string>(2);
                   return unwrap(without_gil([&] { return q.storage.ack_message(topic, name, id); }));
               });
    def_method(cls, kNackMessage,
               "nack_message($self, topic, subscription_name, message_id)\n--\n\nRelease a leased message at once. "
               "Returns False when there was nothing to reject.",
               [](PyQueue& q, const Frame& f) {
                   auto topic = f.get<std::string>(0);
                   auto name = f.get<std::string>(1);
                   auto id = f.get<std::string>(2);
                   // Takes the same three values as ack_message but gives the message back, so it
                   // need not wait for its lease to run out.
                   return unwrap(without_gil([&] { return q.storage.nack_message(topic, name, id); }));
               });
    def_noargs(cls, "topic_log_stats",
               "topic_log_stats($self)\n--\n\nPer log subscription: (topic, subscription, cursor, lag, "
               "oldest_unacked_age_ms).",
               [](PyQueue& q) {
                   auto stats = unwrap(without_gil([&] { return q.storage.topic_log_stats(); }));
                   pyb::list out;
                   // The tuples are positional and follow the order in the docstring. A new field
                   // belongs at the end, or callers that unpack by position would read the wrong
                   // one.
                   for (const TopicLogStats& s : stats)
                       out.append(pyb::make_tuple(s.topic, s.subscription, s.cursor, s.lag, s.oldest_unacked_age_ms));
                   return out;
               });
    def_noargs(cls, "topic_backlog_stats",
               "topic_backlog_stats($self)\n--\n\nPer subscription: (topic, subscription, task_name, queue, active, "
               "durable,\npending, running, dead, oldest_pending_age_ms).",
               [](PyQueue& q) {
                   auto stats = unwrap(without_gil([&] { return q.storage.topic_backlog_stats(); }));
                   pyb::list out;
                   for (const SubscriptionBacklog& s : stats)
                       out.append(pyb::make_tuple(s.topic, s.subscription, s.task_name, s.queue, s.active, s.durable,
                                                  s.pending, s.running, s.dead, s.oldest_pending_age_ms));
                   return out;
               });
    def_method(cls, kReapEphemeral,
               "reap_ephemeral_subscriptions($self, worker_id=None)\n--\n\nRemove subscriptions whose owner stopped "
               "heartbeating. Returns how many were removed.",
               [](PyQueue& q, const Frame& f) {
                   // An omitted worker_id is passed on as an empty optional and is not an error.
                   auto worker_id = f.opt<std::string>(0);
                   return unwrap(
                       without_gil([&] { return q.storage.reap_ephemeral_subscriptions_if_leader(worker_id); }));
               });
});

}  // namespace
}  // namespace kestro::py
