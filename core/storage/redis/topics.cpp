// Declared topics (the topics hash) and the message logs of log topics (topic:{name}, a stream):
// declaring, appending, reading after a subscription's cursor and the retention sweep.
#include <algorithm>
#include <limits>
#include <map>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/pubsub_records.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {
namespace {

// The entry carries no name of its own here: the name is the hash field, so callers pass it
// alongside.
DeclaredTopic declared(const std::string& name, const TopicEntry& e) {
    return {name, topic_mode_from_text(e.mode), e.retention_ms, e.created_at};
}

}  // namespace

// Declaring an existing topic again replaces its retention but keeps its creation time. The
// arguments are checked before connecting, so a bad call never reaches Redis.
Status RedisStorage::declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms) {
    if (mode != TopicMode::Log)
        return fail(QueueError::Config{
            fmt::format("only \"log\" topics are declarable, got {}", topic_mode_text(mode))});
    if (retention_ms && *retention_ms < 0) return fail(QueueError::Config{"topic retention_ms must be non-negative"});
    KESTRO_TRY(check_topic_name(name));
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The first declaration's time stays: a new topic is added only if it is still new, else the
    // stored time is read again and kept.
    for (int i = 0; i < 2; ++i) {
        auto r = (*c)->command({"HGET", key({"topics"}), name});
        if (!r) return fail(std::move(r).error());
        // now_ms() is the starting value for created_at; it stands unless a stored entry decodes
        // and supplies the earlier time.
        TopicEntry e{"log", retention_ms, now_ms()};
        if (r->is_string())
            if (auto old = topic_entry_from_json(r->str)) e.created_at = old->created_at;
        auto json = to_json(e);
        if (!json) return fail(std::move(json).error());
        if (r->is_string()) {
            // The field already exists, so a plain HSET overwrites it.
            KESTRO_TRY((*c)->command({"HSET", key({"topics"}), name, *json}));
            return {};
        }
        // HSETNX writes only if the field is still absent and answers 1 when it did. A 0 means
        // another client declared the topic after the HGET above, so the second round finds that
        // entry and keeps its time.
        auto added = (*c)->command({"HSETNX", key({"topics"}), name, *json});
        if (!added) return fail(std::move(added).error());
        if (added->integer == 1) return {};
    }
    // Reached when both rounds saw no entry and yet lost the HSETNX, which takes a topic that
    // appears and disappears in between.
    return fail(QueueError::Redis{fmt::format("declare_topic: topic {} kept changing", name)});
}

// An undeclared topic is a success holding an empty optional; an entry that does not decode is an
// error.
Result<std::optional<DeclaredTopic>> RedisStorage::get_declared_topic(const std::string& name) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"HGET", key({"topics"}), name});
    if (!r) return fail(std::move(r).error());
    if (r->is_nil()) return std::optional<DeclaredTopic>{};
    auto e = topic_entry_from_json(r->str);
    if (!e) return fail(std::move(e).error());
    return std::optional<DeclaredTopic>(declared(name, *e));
}

Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto all = read_members(**c, {"HGETALL", key({"topics"})});
    if (!all) return fail(std::move(all).error());
    std::vector<DeclaredTopic> out;
    // HGETALL comes back flat, as name, entry, name, entry, so the loop steps by two and i + 1
    // must stay inside the list.
    for (std::size_t i = 0; i + 1 < all->size(); i += 2) {
        auto e = topic_entry_from_json((*all)[i + 1]);
        // One entry that does not decode fails the whole listing instead of being left out.
        if (!e) return fail(std::move(e).error());
        out.push_back(declared((*all)[i], *e));
    }
    return out;
}

// The "*" makes Redis assign the stream id, and that id, returned by XADD, becomes the id of the
// message handed back.
Result<TopicMessage> RedisStorage::publish_to_log_topic(const std::string& topic, Bytes payload,
                                                        const std::optional<std::string>& metadata,
                                                        const std::optional<std::string>& notes,
                                                        std::optional<std::int64_t> expires_at) {
    // Clamped so that a clock before the epoch gives 0 and not a negative created_at.
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The payload is copied into the command, which leaves the original free to be moved into the
    // result at the end.
    Argv cmd{"XADD", key({"topic", topic}), "*", "payload", std::string(payload.begin(), payload.end()),
             "created_at", std::to_string(now)};
    // Optional fields are left out of the stream entry when absent, so an absent value stays
    // distinct from an empty one.
    if (metadata) cmd.insert(cmd.end(), {"metadata", *metadata});
    if (notes) cmd.insert(cmd.end(), {"notes", *notes});
    if (expires_at) cmd.insert(cmd.end(), {"expires_at", std::to_string(*expires_at)});
    auto r = (*c)->command(cmd);
    if (!r) return fail(std::move(r).error());
    if (!r->is_string()) return fail(QueueError::Redis{"XADD: unexpected reply"});
    return TopicMessage{r->str, topic, std::move(payload), metadata, notes, now, expires_at};
}

// Reading does not move the cursor: calling again returns the same messages until the
// subscription's cursor is changed elsewhere.
Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(const std::string& topic,
                                                                    const std::string& subscription_name,
                                                                    std::int64_t limit) {
    if (limit < 1) return std::vector<TopicMessage>{};
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto sub = load_sub(*this, **c, topic, subscription_name);
    if (!sub) return fail(std::move(sub).error());
    // An unknown subscription, or one that is not in log mode, reads as empty and not as an error.
    if (!*sub || (*sub)->entry.mode != "log") return std::vector<TopicMessage>{};
    const auto& cursor = (*sub)->entry.cursor;
    // The "(" makes the lower bound exclusive. With a cursor of 5-2 the range starts after 5-2, so
    // 5-3 can be the first message; without a cursor, "-" starts at the oldest one.
    auto r = (*c)->command({"XRANGE", key({"topic", topic}), cursor ? "(" + *cursor : "-", "+", "COUNT",
                            std::to_string(limit)});
    if (!r) return fail(std::move(r).error());
    return parse_topic_stream_entries(topic, *r);
}

// Goes topic by topic in three passes: trim what the cursors have passed, delete expired messages,
// then delete acknowledged ones. Only topics with at least one log subscription are visited. A
// failed command ends the sweep, and what was removed before it stays removed.
Result<std::uint64_t> RedisStorage::purge_topic_messages(std::int64_t now, std::int64_t batch) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto entries = all_sub_entries(*this, **c);
    if (!entries) return fail(std::move(entries).error());
    // The map holds pointers into *entries, so that vector must not change or go away while the
    // map is in use.
    std::map<std::string, std::vector<const SubEntry*>> by_topic;
    for (const auto& e : *entries)
        if (e.mode == "log") by_topic[e.topic].push_back(&e);
    // At least 1, so a zero or negative batch still makes progress.
    const std::string count = std::to_string(std::max<std::int64_t>(batch, 1));
    std::uint64_t total = 0;
    // XTRIM and XDEL both answer with the number of entries removed, which is what total adds up.
    auto add_reply = [&](const Result<Reply>& r) -> Status {
        if (!r) return fail(r.error());
        auto n = reply_integer(*r);
        if (!n) return fail(std::move(n).error());
        total += static_cast<std::uint64_t>(*n);
        return {};
    };
    for (const auto& [topic, subs] : by_topic) {
        const std::string stream = key({"topic", topic});
        // Consumed by every cursor: everything at or before the smallest one goes.
        if (std::all_of(subs.begin(), subs.end(), [](const SubEntry* s) { return s->cursor.has_value(); })) {
            // Ids are compared as number pairs because text order would put 10-0 before 9-0. The
            // smallest cursor belongs to the slowest subscription, and nothing after it may be
            // trimmed.
            auto least = parse_stream_id(*subs.front()->cursor);
            for (const SubEntry* s : subs) least = std::min(least, parse_stream_id(*s->cursor));
            // MINID keeps ids equal to or above the bound, so the bound must be the id right after
            // the least cursor: 5-2 gives 5-3. When the sequence part is already at its maximum,
            // the next id is 6-0.
            const std::string bound = least.second == std::numeric_limits<std::uint64_t>::max()
                                          ? fmt::format("{}-0", least.first + 1)
                                          : fmt::format("{}-{}", least.first, least.second + 1);
            KESTRO_TRY(add_reply((*c)->command({"XTRIM", stream, "MINID", bound})));
        }
        // Expired, among the oldest batch.
        auto oldest = (*c)->command({"XRANGE", stream, "-", "+", "COUNT", count});
        if (!oldest) return fail(std::move(oldest).error());
        auto messages = parse_topic_stream_entries(topic, *oldest);
        if (!messages) return fail(std::move(messages).error());
        Argv expired{"XDEL", stream};
        for (const auto& m : *messages)
            if (m.expires_at && *m.expires_at <= now) expired.push_back(m.id);
        // The command starts with two words, XDEL and the stream, so a size above 2 means at least
        // one id was added; XDEL without ids is an error.
        if (expired.size() > 2) KESTRO_TRY(add_reply((*c)->command(expired)));
        // Acknowledged by every lease.
        std::vector<std::map<std::string, std::string>> states;
        // Loads, for each subscription, a map from message id to delivery state.
        for (const SubEntry* s : subs) {
            auto all = read_members(**c, {"HGETALL", key({"pmdeliv", topic, s->subscription_name})});
            if (!all) return fail(std::move(all).error());
            std::map<std::string, std::string> state;
            for (std::size_t i = 0; i + 1 < all->size(); i += 2) state[(*all)[i]] = (*all)[i + 1];
            states.push_back(std::move(state));
        }
        // A subscription with no states has acknowledged nothing, so no message can pass the test
        // below and the topic is done.
        if (std::any_of(states.begin(), states.end(), [](const auto& st) { return st.empty(); })) continue;
        // Read again because the expired messages are gone by now, which lets this page reach
        // newer ones.
        auto page = (*c)->command({"XRANGE", stream, "-", "+", "COUNT", count});
        if (!page) return fail(std::move(page).error());
        auto leased = parse_topic_stream_entries(topic, *page);
        if (!leased) return fail(std::move(leased).error());
        Argv acked{"XDEL", stream};
        for (const auto& m : *leased)
            if (std::all_of(states.begin(), states.end(), [&](const auto& st) {
                    // A message with no recorded state counts as not acknowledged and stays.
                    auto it = st.find(m.id);
                    return it != st.end() && it->second == "acked";
                }))
                acked.push_back(m.id);
        if (acked.size() == 2) continue;
        KESTRO_TRY(add_reply((*c)->command(acked)));
        // The states go after the messages. In the other order, a failure in between would leave
        // messages in the stream that no longer look acknowledged. The offset of 2 skips XDEL and
        // the stream name, leaving the ids.
        for (const SubEntry* s : subs) {
            Argv hdel{"HDEL", key({"pmdeliv", topic, s->subscription_name})};
            hdel.insert(hdel.end(), acked.begin() + 2, acked.end());
            KESTRO_TRY((*c)->command(hdel));
        }
    }
    return total;
}

}  // namespace kestro::redis
