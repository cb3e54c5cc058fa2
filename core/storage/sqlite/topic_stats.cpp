// Topic statistics and message purges: the shared code of both SQL stores.
#include "core/storage/sql/store/topic_stats.hpp"
#include "core/storage/sqlite/store_support.hpp"

namespace kestro::sqlite {

Result<std::vector<TopicLogStats>> SqliteStorage::topic_log_stats() {
    return sql_store::topic_log_stats(*this);
}

Result<std::vector<SubscriptionBacklog>> SqliteStorage::topic_backlog_stats() {
    return sql_store::topic_backlog_stats(*this);
}

Result<std::uint64_t> SqliteStorage::purge_topic_messages(std::int64_t now, std::int64_t limit) {
    return sql_store::purge_topic_messages(*this, now, limit);
}

}  // namespace kestro::sqlite
