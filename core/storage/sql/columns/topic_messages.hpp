#pragma once
// Columns of `topic_messages`, its row list and reader. Message ids are time-ordered UUIDs compared
// as text, so id order is publish order.
#include <optional>
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace topic_messages {
inline constexpr std::string_view kTable = "topic_messages";
inline constexpr Column id{kTable, "id"};
inline constexpr Column topic{kTable, "topic"};
inline constexpr Column payload{kTable, "payload"};
inline constexpr Column metadata{kTable, "metadata"};
inline constexpr Column notes{kTable, "notes"};
inline constexpr Column created_at{kTable, "created_at"};
inline constexpr Column expires_at{kTable, "expires_at"};
}  // namespace topic_messages

inline constexpr Column topic_messages_row_columns_sql[] = {
    topic_messages::id,    topic_messages::topic,      topic_messages::payload,    topic_messages::metadata,
    topic_messages::notes, topic_messages::created_at, topic_messages::expires_at,
};

// One stored message; also the insert row of a publish (absent optional values take the default).
struct TopicMessageRow {
    std::string id;
    std::string topic;
    Blob payload;
    std::optional<std::string> metadata;
    std::optional<std::string> notes;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> expires_at;

    bool operator==(const TopicMessageRow&) const = default;
};

Result<TopicMessageRow> read_topic_message_row(const Row& row);

}  // namespace kestro::sql
