#pragma once
// Columns of `topic_deliveries` (one lease state per subscription and message) and the readers of
// the topic purge's two delivery reads.
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace topic_deliveries {
inline constexpr std::string_view kTable = "topic_deliveries";
inline constexpr Column topic{kTable, "topic"};
inline constexpr Column subscription_name{kTable, "subscription_name"};
inline constexpr Column message_id{kTable, "message_id"};
inline constexpr Column acked{kTable, "acked"};
inline constexpr Column attempts{kTable, "attempts"};
inline constexpr Column lease_expires_at{kTable, "lease_expires_at"};
inline constexpr Column delivered_at{kTable, "delivered_at"};
}  // namespace topic_deliveries

// The distinct (topic, subscription) pairs that hold deliveries.
inline constexpr Column topic_deliveries_subscription_columns[] = {topic_deliveries::topic,
                                                                   topic_deliveries::subscription_name};

// One message and the number of subscriptions that acknowledged it.
struct MessageAckCount {
    std::string message_id;
    std::int64_t count = 0;

    bool operator==(const MessageAckCount&) const = default;
};

Result<MessageAckCount> read_message_ack_count(const Row& row);

}  // namespace kestro::sql
