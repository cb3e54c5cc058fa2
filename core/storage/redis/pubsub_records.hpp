#pragma once
// The stored documents of topics and subscriptions on the Redis store, and the stream-id order the
// log topics are read and acknowledged in.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/model/queue_error.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/redis_connection.hpp"
#include "core/util/json_fields.hpp"

namespace kestro::redis {

// The value of the topics hash for one declared topic.
struct TopicEntry {
    std::string mode = "log";
    std::optional<std::int64_t> retention_ms;
    std::int64_t created_at = 0;

    std::array<json::Field, 3> json_fields();
};

// sub:{topic}:{name}.
struct SubEntry {
    std::string topic;
    std::string subscription_name;
    std::string task_name;
    std::string queue;
    bool active = true;
    bool durable = true;
    std::optional<std::string> owner_worker_id;
    std::int64_t created_at = 0;
    std::optional<std::int32_t> priority;
    std::optional<std::int32_t> max_retries;
    std::optional<std::int64_t> timeout_ms;
    std::string mode = "fanout";
    std::optional<std::string> cursor;

    std::array<json::Field, 13> json_fields();
    TopicSubscription to_subscription() const;
};

Result<std::string> to_json(const TopicEntry& e);
Result<std::string> to_json(const SubEntry& e);
Result<TopicEntry> topic_entry_from_json(std::string_view text);
Result<SubEntry> sub_entry_from_json(std::string_view text);

// (ms, seq) of a stream id; a part that is missing or not a decimal reads as 0.
std::pair<std::uint64_t, std::uint64_t> parse_stream_id(std::string_view id);
// True for "ms" or "ms-seq" with both parts decimal numbers that fit 64 bits: the only cursors stored.
bool is_stream_id(std::string_view id);

// One XRANGE entry ([id, [field, value, ...]]) as a message of `topic`.
Result<TopicMessage> parse_topic_stream_entry(const std::string& topic, const Reply& entry);
// Every entry of an XRANGE reply, in order.
Result<std::vector<TopicMessage>> parse_topic_stream_entries(const std::string& topic, const Reply& reply);

class RedisStorage;

// The stored text of sub:{topic}:{name} and the entry read from it, or none.
struct LoadedSub {
    std::string text;
    SubEntry entry;
};
Result<std::optional<LoadedSub>> load_sub(const RedisStorage& s, Connection& c, const std::string& topic,
                                          const std::string& name);
// Every subscription of subs:all whose document exists (members without "|" skipped).
Result<std::vector<SubEntry>> all_sub_entries(const RedisStorage& s, Connection& c);

// Refuses topic and subscription names that would collide with the store's keys and index members.
Status check_topic_name(std::string_view topic);
Status check_subscription_name(std::string_view name);

}  // namespace kestro::redis
