// Topic statistics and message purges: the shared code of both SQL stores.
#include "core/storage/sql/store/topic_stats.hpp"
#include "core/storage/postgres/pg_storage.hpp"

namespace kestro::postgres {

Result<std::vector<TopicLogStats>> PostgresStorage::topic_log_stats() {
    return sql_store::topic_log_stats(*this);
}

Result<std::vector<SubscriptionBacklog>> PostgresStorage::topic_backlog_stats() {
    return sql_store::topic_backlog_stats(*this);
}

Result<std::uint64_t> PostgresStorage::purge_topic_messages(std::int64_t now, std::int64_t limit) {
    return sql_store::purge_topic_messages(*this, now, limit);
}

}  // namespace kestro::postgres
