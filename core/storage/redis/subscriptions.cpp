// Subscriptions: sub:{topic}:{name} holds the document; subs:all and subs:by_owner:{worker} hold
// "topic|name", subs:by_topic:{topic} the names. Every change of a document and its index entries is
// one script applied only while the document is still the one read, so a pause, a re-registration
// and a cursor acknowledgement never undo one another.
#include <algorithm>
#include <unordered_set>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/pubsub_records.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {
namespace {

// One minute. A subscription younger than this is kept even if its owner is not among the live
// workers.
constexpr std::int64_t kReapGraceMs = 60'000;

// all_sub_entries splits this at the first bar, so a bar inside the name survives but one inside
// the topic would move the split.
std::string member_of(const std::string& topic, const std::string& name) { return topic + "|" + name; }

// Fetches the documents for the given pairs. A pair whose document is gone is skipped, so the
// result can be shorter than the input and must not be matched to it by index. One unreadable
// document fails the whole call.
Result<std::vector<SubEntry>> load_entries(const RedisStorage& s, Connection& c,
                                           const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> keys;
    for (const auto& [topic, name] : pairs) keys.push_back(s.key({"sub", topic, name}));
    auto docs = get_many(c, keys);
    if (!docs) return fail(std::move(docs).error());
    std::vector<SubEntry> out;
    for (auto& doc : *docs) {
        if (!doc) continue;
        auto e = sub_entry_from_json(*doc);
        if (!e) return fail(std::move(e).error());
        out.push_back(std::move(*e));
    }
    return out;
}

// Only collects the commands; the caller sends them through guarded_write. They must undo what
// register_subscription writes, so a new index needs a line in both places. The owner set is
// touched only if the entry has an owner.
void add_index_removal(const RedisStorage& s, const SubEntry& e, std::vector<Argv>& cmds) {
    const std::string member = member_of(e.topic, e.subscription_name);
    cmds.push_back({"DEL", s.key({"sub", e.topic, e.subscription_name})});
    cmds.push_back({"SREM", s.key({"subs", "by_topic", e.topic}), e.subscription_name});
    cmds.push_back({"SREM", s.key({"subs", "all"}), member});
    if (e.owner_worker_id) cmds.push_back({"SREM", s.key({"subs", "by_owner", *e.owner_worker_id}), member});
}

// Runs read-decide-write until the write lands on the document it was decided from.
template <class F>
Result<bool> settle_sub(std::string_view operation, const std::string& topic, const std::string& name, F&& attempt) {
    for (int i = 0; i < kCasAttempts; ++i) {
        // An attempt has three outcomes: an error ends the loop, a value is the final answer, and
        // an empty optional means the document changed and the whole attempt runs again.
        Result<std::optional<bool>> r = attempt();
        if (!r) return fail(std::move(r).error());
        if (*r) return **r;
    }
    return fail(QueueError::Redis{
        fmt::format("{}: subscription {}|{} kept changing; gave up after {} attempts", operation, topic, name, kCasAttempts)});
}

}  // namespace

// Returns the parsed entry together with the raw text it came from, because guarded_write compares
// against that text. A missing document is a success with an empty optional, not an error.
Result<std::optional<LoadedSub>> load_sub(const RedisStorage& s, Connection& c, const std::string& topic,
                                          const std::string& name) {
    auto r = c.command({"GET", s.key({"sub", topic, name})});
    if (!r) return fail(std::move(r).error());
    if (r->is_nil()) return std::optional<LoadedSub>{};
    auto e = sub_entry_from_json(r->str);
    if (!e) return fail(std::move(e).error());
    return std::optional<LoadedSub>(LoadedSub{r->str, std::move(*e)});
}

// Goes through the index of all subscriptions, paused ones included, in whatever order the set
// gives.
Result<std::vector<SubEntry>> all_sub_entries(const RedisStorage& s, Connection& c) {
    auto members = read_members(c, {"SMEMBERS", s.key({"subs", "all"})});
    if (!members) return fail(std::move(members).error());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& m : *members) {
        // "orders|mail" becomes the pair orders and mail. A member with no bar can't name a
        // document and is passed over.
        const auto bar = m.find('|');
        if (bar == std::string::npos) continue;
        pairs.emplace_back(m.substr(0, bar), m.substr(bar + 1));
    }
    return load_entries(s, c, pairs);
}

// Creates a subscription or updates an existing one. The names are checked before a connection is
// taken, and the document and its index entries go out in one guarded write.
Status RedisStorage::register_subscription(const NewSubscription& sub) {
    KESTRO_TRY(check_topic_name(sub.topic));
    KESTRO_TRY(check_subscription_name(sub.subscription_name));
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string member = member_of(sub.topic, sub.subscription_name);
    // Entry and commands are built inside the attempt, so a second pass carries nothing over from
    // the stale document.
    auto done = settle_sub("register_subscription", sub.topic, sub.subscription_name, [&]() -> Result<std::optional<bool>> {
        auto current = load_sub(*this, **c, sub.topic, sub.subscription_name);
        if (!current) return fail(std::move(current).error());
        SubEntry e{sub.topic,      sub.subscription_name, sub.task_name,  sub.queue,
                   sub.active,     sub.durable,           sub.owner_worker_id, sub.created_at,
                   sub.priority,   sub.max_retries,       sub.timeout_ms, std::string(topic_mode_text(sub.mode)),
                   std::nullopt};
        // Stays empty when no document was found, which tells guarded_write that none was seen;
        // otherwise it holds the text the decision rests on.
        std::optional<std::string> read;
        std::vector<Argv> cmds;
        if (*current) {
            // Re-registering never resumes a paused subscription, moves its cursor or changes its age.
            const SubEntry& old = (*current)->entry;
            read = (*current)->text;
            e.created_at = old.created_at;
            e.active = old.active;
            e.cursor = old.cursor;
            // When ownership passes from w1 to w2, or to nobody, the entry must leave the set of
            // w1. An unchanged owner needs no removal.
            if (old.owner_worker_id && old.owner_worker_id != e.owner_worker_id)
                cmds.push_back({"SREM", key({"subs", "by_owner", *old.owner_worker_id}), member});
        }
        auto json = to_json(e);
        if (!json) return fail(std::move(json).error());
        // Put at the front because the removal from the old owner's set may already be in the
        // list.
        cmds.insert(cmds.begin(), {"SET", key({"sub", sub.topic, sub.subscription_name}), *json});
        // Adding a member that is already in a set changes nothing, so these run for new and
        // existing subscriptions alike.
        cmds.push_back({"SADD", key({"subs", "by_topic", sub.topic}), sub.subscription_name});
        cmds.push_back({"SADD", key({"subs", "all"}), member});
        if (e.owner_worker_id) cmds.push_back({"SADD", key({"subs", "by_owner", *e.owner_worker_id}), member});
        auto w = guarded_write(**c, key({"sub", sub.topic, sub.subscription_name}), read, cmds);
        if (!w) return fail(std::move(w).error());
        // A refused write becomes an empty optional, which makes settle_sub run the attempt again.
        return *w ? std::optional<bool>(true) : std::nullopt;
    });
    if (!done) return fail(std::move(done).error());
    return {};
}

// Removes the document and its index entries together. False means there was no such subscription,
// which also holds if another caller removed it between two passes.
Result<bool> RedisStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return settle_sub("unsubscribe", topic, subscription_name, [&]() -> Result<std::optional<bool>> {
        auto current = load_sub(*this, **c, topic, subscription_name);
        if (!current) return fail(std::move(current).error());
        if (!*current) return std::optional<bool>(false);
        std::vector<Argv> cmds;
        // The entry just read supplies the owner, so the removal reaches the right owner set even
        // after a re-registration.
        add_index_removal(*this, (*current)->entry, cmds);
        auto w = guarded_write(**c, key({"sub", topic, subscription_name}), (*current)->text, cmds);
        if (!w) return fail(std::move(w).error());
        return *w ? std::optional<bool>(true) : std::nullopt;
    });
}

// Pauses or resumes by rewriting the document alone; the index sets do not depend on the flag.
// True means that the subscription exists, even if it was in that state already.
Result<bool> RedisStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                                   bool active) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return settle_sub("set_subscription_active", topic, subscription_name, [&]() -> Result<std::optional<bool>> {
        auto current = load_sub(*this, **c, topic, subscription_name);
        if (!current) return fail(std::move(current).error());
        if (!*current) return std::optional<bool>(false);
        // Changes a copy of the stored entry, so the cursor and all other fields are written back
        // as read.
        SubEntry e = (*current)->entry;
        e.active = active;
        auto json = to_json(e);
        if (!json) return fail(std::move(json).error());
        const std::string k = key({"sub", topic, subscription_name});
        auto w = guarded_write(**c, k, (*current)->text, {{"SET", k, *json}});
        if (!w) return fail(std::move(w).error());
        return *w ? std::optional<bool>(true) : std::nullopt;
    });
}

// Lists paused subscriptions too, in no fixed order, unlike the list for one topic.
Result<std::vector<TopicSubscription>> RedisStorage::list_subscriptions() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto entries = all_sub_entries(*this, **c);
    if (!entries) return fail(std::move(entries).error());
    std::vector<TopicSubscription> out;
    for (const auto& e : *entries) out.push_back(e.to_subscription());
    return out;
}

// Gives the active subscriptions of a topic, oldest first. Paused ones stay in the topic's index
// and are filtered out only after their documents are loaded.
Result<std::vector<TopicSubscription>> RedisStorage::list_subscriptions_for_topic(const std::string& topic) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto names = read_members(**c, {"SMEMBERS", key({"subs", "by_topic", topic})});
    if (!names) return fail(std::move(names).error());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& n : *names) pairs.emplace_back(topic, std::move(n));
    auto entries = load_entries(*this, **c, pairs);
    if (!entries) return fail(std::move(entries).error());
    std::vector<TopicSubscription> out;
    for (const auto& e : *entries)
        if (e.active) out.push_back(e.to_subscription());
    // Ties in age are broken by name, which makes the order repeatable: b and a created at 100 and
    // z at 50 come out as z, a, b.
    std::stable_sort(out.begin(), out.end(), [](const TopicSubscription& a, const TopicSubscription& b) {
        if (a.created_at != b.created_at) return a.created_at < b.created_at;
        return a.subscription_name < b.subscription_name;
    });
    return out;
}

// Removes subscriptions whose owning worker is no longer live and returns how many went. An empty
// list of live workers makes each owned subscription past the grace period a candidate.
Result<std::uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) {
    // With the clock at 100000 the cutoff is 40000: an entry created at 39999 may go, one created
    // at 40000 stays. The saturating form keeps the subtraction from overflowing.
    const std::int64_t cutoff = saturating_sub(now_ms(), kReapGraceMs);
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto entries = all_sub_entries(*this, **c);
    if (!entries) return fail(std::move(entries).error());
    const std::unordered_set<std::string> live(live_workers.begin(), live_workers.end());
    std::uint64_t reaped = 0;
    for (const auto& e : *entries) {
        // A subscription with no owner is durable in this respect and is never reaped, however old
        // it is.
        if (!e.owner_worker_id || live.contains(*e.owner_worker_id) || e.created_at >= cutoff) continue;
        // Removed only while unchanged: a re-registration by a new owner in between keeps it.
        auto again = load_sub(*this, **c, e.topic, e.subscription_name);
        if (!again) return fail(std::move(again).error());
        // The first list may be stale by now, so an entry that is gone or has changed owner since
        // then is skipped.
        if (!*again || (*again)->entry.owner_worker_id != e.owner_worker_id) continue;
        std::vector<Argv> cmds;
        add_index_removal(*this, (*again)->entry, cmds);
        auto w = guarded_write(**c, key({"sub", e.topic, e.subscription_name}), (*again)->text, cmds);
        if (!w) return fail(std::move(w).error());
        // A write refused because the document changed is neither counted nor tried again in this
        // call; the entry simply stays.
        if (*w) ++reaped;
    }
    return reaped;
}

}  // namespace kestro::redis
