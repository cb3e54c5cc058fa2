// Log-topic consumption: leases and their acknowledgements (pmdeliv:{topic}:{subscription}, with
// its index of unacknowledged leases pmdeliv:{topic}:{subscription}:pending, safe from collisions as
// "pending" is no subscription name), the cursor acknowledgement and the lag report.
#include <algorithm>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/pubsub_records.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {
namespace {

// Hands out, settles and measures the messages of subscriptions in "log" mode. Leasing and
// per-message settling work on the same delivery record and pending index: lease_topic_messages
// takes entries until a deadline, and ack_message and nack_message both pass through
// set_message_state, which runs one script over those two keys. The cursor is separate state
// inside the subscription document, moved forward by a compare-and-swap loop, and topic_log_stats
// measures lag from it. Every operation takes its own connection and hands a failure back to the
// caller.
Result<bool> set_message_state(const RedisStorage& s, const std::string& topic, const std::string& subscription_name,
                               const std::string& message_id, std::string_view state) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->run(script("ack_message"),
                       {s.key({"pmdeliv", topic, subscription_name}), s.key({"pmdeliv", topic, subscription_name, "pending"})},
                       {message_id, std::string(state)});
    if (!r) return fail(std::move(r).error());
    auto n = reply_integer(*r);
    if (!n) return fail(std::move(n).error());
    // Any integer other than 1 becomes false, not an error, so callers can tell "nothing changed"
    // from a failed call.
    return *n == 1;
}

}  // namespace

Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(const std::string& topic,
                                                                     const std::string& subscription_name,
                                                                     std::int64_t limit, std::int64_t lease_ms,
                                                                     std::int64_t now) {
    // A limit of zero or less gives an empty list before any connection is taken.
    if (limit < 1) return std::vector<TopicMessage>{};
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto sub = load_sub(*this, **c, topic, subscription_name);
    if (!sub) return fail(std::move(sub).error());
    // A missing subscription and one in another mode both look like "no messages" to the caller,
    // not like a failure.
    if (!*sub || (*sub)->entry.mode != "log") return std::vector<TopicMessage>{};
    // A negative lease counts as zero, so the deadline is never earlier than now: now 1000 with
    // lease -50 gives 1000, with 30000 gives 31000. The saturating sum keeps a huge lease from
    // overflowing.
    const std::int64_t deadline = saturating_add(now, std::max<std::int64_t>(lease_ms, 0));
    auto r = (*c)->run(script("lease_messages"),
                       {key({"topic", topic}), key({"pmdeliv", topic, subscription_name}),
                        key({"pmdeliv", topic, subscription_name, "pending"})},
                       {std::to_string(limit), std::to_string(now), std::to_string(deadline)});
    if (!r) return fail(std::move(r).error());
    return parse_topic_stream_entries(topic, *r);
}

Result<bool> RedisStorage::ack_message(const std::string& topic, const std::string& subscription_name,
                                       const std::string& message_id) {
    return set_message_state(*this, topic, subscription_name, message_id, "acked");
}

Result<bool> RedisStorage::nack_message(const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) {
    // Takes the same path as ack_message; only the state text differs, and the result is read the
    // same way.
    return set_message_state(*this, topic, subscription_name, message_id, "0");
}

Result<bool> RedisStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                            const std::string& message_id) {
    // A cursor that is not a stream id would make every later read of the subscription fail.
    if (!is_stream_id(message_id)) return fail(QueueError::Other{fmt::format("invalid cursor: {}", message_id)});
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // A refused write means the document changed after it was read, so each pass loads it afresh
    // and repeats the checks. Running out of passes is an error, not false.
    for (int i = 0; i < kCasAttempts; ++i) {
        auto sub = load_sub(*this, **c, topic, subscription_name);
        if (!sub) return fail(std::move(sub).error());
        if (!*sub || (*sub)->entry.mode != "log") return false;
        SubEntry e = (*sub)->entry;
        // Ids are compared parsed, not as text, where "9-0" would sort after "10-0" and block a
        // forward move. An equal id also returns false, so repeating an acknowledgement writes
        // nothing. Without a stored cursor, any valid id is accepted.
        if (e.cursor && parse_stream_id(message_id) <= parse_stream_id(*e.cursor)) return false;
        e.cursor = message_id;
        auto json = to_json(e);
        if (!json) return fail(std::move(json).error());
        const std::string k = key({"sub", topic, subscription_name});
        // Written only over the document read, so two acknowledgements never move the cursor back.
        auto w = guarded_write(**c, k, (*sub)->text, {{"SET", k, *json}});
        if (!w) return fail(std::move(w).error());
        if (*w) return true;
    }
    return fail(QueueError::Redis{fmt::format("ack_topic_cursor: subscription {}|{} kept changing", topic,
                                              subscription_name)});
}

Result<std::vector<TopicLogStats>> RedisStorage::topic_log_stats() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto entries = all_sub_entries(*this, **c);
    if (!entries) return fail(std::move(entries).error());
    // Read once, so all rows measure age against the same instant.
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    std::vector<TopicLogStats> out;
    for (const auto& e : *entries) {
        if (e.mode != "log") continue;
        // "(" makes the range start exclusive: cursor 5-0 becomes "(5-0", leaving out the
        // acknowledged entry itself. "-" starts at the oldest entry when nothing was acknowledged
        // yet.
        const std::string start = e.cursor ? "(" + *e.cursor : "-";
        const std::string stream = key({"topic", e.topic});
        auto lag = (*c)->run(script("stream_lag"), {stream}, {start});
        // One failed lag query discards the whole report; no partial rows are returned.
        if (!lag) return fail(std::move(lag).error());
        if (!lag->is_array() || lag->elements.size() != 2) return fail(QueueError::Redis{"stream_lag: unexpected reply"});
        TopicLogStats row{e.topic, e.subscription_name, e.cursor, lag->elements[0].integer, std::nullopt};
        // The age stays empty unless the second element is a string holding a decimal time. With
        // now 5000, a creation time of 4200 gives 800, and 5100, ahead of this clock, gives 0.
        if (lag->elements[1].is_string())
            if (auto created = parse_decimal<std::int64_t>(lag->elements[1].str))
                row.oldest_unacked_age_ms = std::max<std::int64_t>(saturating_sub(now, *created), 0);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kestro::redis
