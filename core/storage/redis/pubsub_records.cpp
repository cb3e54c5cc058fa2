/*
 * Turns topic and subscription records into JSON text and back, and raw stream replies into topic
 * messages. Both records list their fields in json_fields and go through the same pair of record
 * templates. Stream ids are split into a pair of numbers so that they compare by value, with a
 * separate strict test for ids used as cursors. The name checks belong before any key is built,
 * since keys and index members join these names with separators.
 */
#include "core/storage/redis/pubsub_records.hpp"

#include <fmt/format.h>

#include "core/model/record_json.hpp"
#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/store_support.hpp"

namespace kestro::redis {

// Each field points into this very entry, so the array must not be used once the entry is gone or
// moved elsewhere.
std::array<json::Field, 3> TopicEntry::json_fields() {
    return {{{"mode", true, &mode}, {"retention_ms", false, &retention_ms}, {"created_at", true, &created_at}}};
}

std::array<json::Field, 13> SubEntry::json_fields() {
    return {{
        {"topic", true, &topic},
        {"subscription_name", true, &subscription_name},
        {"task_name", true, &task_name},
        {"queue", true, &queue},
        {"active", true, &active},
        {"durable", true, &durable},
        {"owner_worker_id", false, &owner_worker_id},
        {"created_at", true, &created_at},
        {"priority", false, &priority},
        {"max_retries", false, &max_retries},
        {"timeout_ms", false, &timeout_ms},
        {"mode", false, &mode},
        {"cursor", false, &cursor},
    }};
}

// Filled by position, so the order must follow the members of TopicSubscription; only mode is
// converted, from its stored text.
TopicSubscription SubEntry::to_subscription() const {
    return {topic,      subscription_name, task_name,   queue,      active,
            durable,    owner_worker_id,   created_at,  priority,   max_retries,
            timeout_ms, topic_mode_from_text(mode), cursor};
}

Result<std::string> to_json(const TopicEntry& e) { return record_to_json(e); }
Result<std::string> to_json(const SubEntry& e) { return record_to_json(e); }
Result<TopicEntry> topic_entry_from_json(std::string_view text) {
    return record_from_json<TopicEntry>(text, {.expecting = "struct TopicEntry"});
}
Result<SubEntry> sub_entry_from_json(std::string_view text) {
    return record_from_json<SubEntry>(text, {.expecting = "struct SubEntry"});
}

std::pair<std::uint64_t, std::uint64_t> parse_stream_id(std::string_view id) {
    const auto dash = id.find('-');
    const std::string_view ms = id.substr(0, dash);
    // Without the npos test, npos + 1 would wrap to 0 and "1700" would yield its own digits again
    // as the sequence; as written it gives (1700, 0).
    const std::string_view seq = dash == std::string_view::npos ? std::string_view{} : id.substr(dash + 1);
    return {parse_decimal<std::uint64_t>(ms).value_or(0), parse_decimal<std::uint64_t>(seq).value_or(0)};
}

bool is_stream_id(std::string_view id) {
    const auto digits = [](std::string_view part) {
        // The parse adds the upper bound: twenty nines pass the character test but overflow 64
        // bits.
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos &&
               parse_decimal<std::uint64_t>(part).has_value();
    };
    const auto dash = id.find('-');
    if (dash == std::string_view::npos) return digits(id);
    // Splits at the first dash only: "1-2-3" fails on its second part "2-3", and "5-" fails on an
    // empty one.
    return digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

Result<TopicMessage> parse_topic_stream_entry(const std::string& topic, const Reply& entry) {
    if (!entry.is_array() || entry.elements.size() != 2 || !entry.elements[0].is_string())
        return fail(QueueError::Redis{"XRANGE: unexpected entry"});
    auto fields = reply_strings(entry.elements[1]);
    if (!fields) return fail(std::move(fields).error());
    TopicMessage m;
    m.id = entry.elements[0].str;
    m.topic = topic;
    // Names and values alternate; a last name without a value is ignored, as are unknown names. An
    // unreadable created_at becomes 0, an unreadable expires_at becomes none.
    for (std::size_t i = 0; i + 1 < fields->size(); i += 2) {
        const std::string& name = (*fields)[i];
        const std::string& value = (*fields)[i + 1];
        if (name == "payload") m.payload.assign(value.begin(), value.end());
        else if (name == "created_at") m.created_at = parse_decimal<std::int64_t>(value).value_or(0);
        else if (name == "metadata") m.metadata = value;
        else if (name == "notes") m.notes = value;
        else if (name == "expires_at") m.expires_at = parse_decimal<std::int64_t>(value);
    }
    return m;
}

Result<std::vector<TopicMessage>> parse_topic_stream_entries(const std::string& topic, const Reply& reply) {
    if (!reply.is_array()) return fail(QueueError::Redis{"stream range: unexpected reply"});
    std::vector<TopicMessage> out;
    for (const auto& entry : reply.elements) {
        auto m = parse_topic_stream_entry(topic, entry);
        // One malformed entry fails the whole range, so a caller never gets a list with a silent
        // gap.
        if (!m) return fail(std::move(m).error());
        out.push_back(std::move(*m));
    }
    return out;
}

Status check_topic_name(std::string_view topic) { return refuse_separator("topic", topic, '|'); }

Status check_subscription_name(std::string_view name) {
    // A name "a:pending" under topic t would give sub:t:a:pending, which is also the backlog key
    // of subscription a.
    KESTRO_TRY(refuse_separator("subscription", name, ':'));
    // sub:{topic}:{name}:pending and its siblings are the subscription's delivery backlog.
    if (name == "pending" || name == "running" || name == "dead")
        return fail(QueueError::Config{fmt::format("subscription name '{}' is reserved by the Redis store", name)});
    return {};
}

}  // namespace kestro::redis
