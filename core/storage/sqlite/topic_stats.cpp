// Topic statistics (cursor lag of log readers, job backlog of every subscription) and the purge of
// log messages that have expired or that every reader is done with.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/model/job_status.hpp"
#include "core/storage/sql/builder/row_reader.hpp"
#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/columns/single_text.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/topic_selects.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {

constexpr auto kSqlite = sql::Dialect::Sqlite;
// Ids bound by one delete of the purge; well inside SQLite's bind limit whatever the caller's limit.
constexpr std::size_t kPurgeDeleteChunk = 10'000;

using SubscriptionKey = std::pair<std::string, std::string>;

struct UnreadSummary {
    std::int64_t count = 0;
    std::optional<std::int64_t> oldest_created_at;
};

Result<UnreadSummary> read_unread_summary(const sql::Row& row) {
    sql::RowReader r(row, 2);
    UnreadSummary out;
    out.count = r.i64();
    out.oldest_created_at = r.opt_i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

std::int64_t age_at(std::int64_t now, std::int64_t then) { return std::max<std::int64_t>(0, saturating_sub(now, then)); }

}  // namespace

Result<std::vector<TopicLogStats>> SqliteStorage::topic_log_stats() {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<TopicLogStats>> {
        const std::int64_t now = now_ms();
        auto readers = query_as(c, sql::topic_subscriptions_cursors_by_mode_select_sql(kSqlite), sql::read_subscription_cursor);
        if (!readers) return error_of(std::move(readers).error());
        std::vector<TopicLogStats> out;
        out.reserve(readers->size());
        for (auto& reader : *readers) {
            sql::Select s{.table = sql::topic_messages::kTable, .items = sql::topic_messages_count_min_created_columns()};
            s.where = sql::topic_messages_topic_after_cursor(reader.topic, reader.cursor);
            s.limit = 1;
            auto unread = query_one(c, s, read_unread_summary);
            if (!unread) return error_of(std::move(unread).error());
            const UnreadSummary summary = unread->value_or(UnreadSummary{});
            TopicLogStats stat{std::move(reader.topic), std::move(reader.subscription_name), std::move(reader.cursor),
                               summary.count, std::nullopt};
            if (summary.oldest_created_at) stat.oldest_unacked_age_ms = age_at(now, *summary.oldest_created_at);
            out.push_back(std::move(stat));
        }
        return out;
    });
}

Result<std::vector<SubscriptionBacklog>> SqliteStorage::topic_backlog_stats() {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::vector<SubscriptionBacklog>> {
        auto subscriptions = query_as(c,
                                      sql::Select{.table = sql::topic_subscriptions::kTable,
                                                  .items = sql::columns(sql::topic_subscriptions_row_columns_sql)},
                                      sql::read_topic_subscription_row);
        if (!subscriptions) return error_of(std::move(subscriptions).error());
        auto counts = query_as(c, sql::jobs_subscription_status_counts_sql(kSqlite), sql::read_subscription_status_count);
        if (!counts) return error_of(std::move(counts).error());
        auto oldest = query_as(c, sql::jobs_subscription_oldest_pending_sql(kSqlite), sql::read_subscription_oldest_pending);
        if (!oldest) return error_of(std::move(oldest).error());
        auto dead = query_as(c, sql::dead_letter_subscription_counts_select_sql(kSqlite), sql::read_subscription_dead_count);
        if (!dead) return error_of(std::move(dead).error());

        std::map<SubscriptionKey, SubscriptionBacklog> by_key;
        for (auto& row : *subscriptions) {
            auto& s = row.subscription;
            SubscriptionBacklog stat{s.topic, s.subscription_name, std::move(s.task_name), std::move(s.queue),
                                     s.active, s.durable};
            by_key.emplace(SubscriptionKey{std::move(s.topic), std::move(s.subscription_name)}, std::move(stat));
        }
        // Rows of a subscription that no longer exists (or that carry no topic) find no entry.
        auto entry = [&](const std::optional<std::string>& topic, const std::string& name) -> SubscriptionBacklog* {
            if (!topic) return nullptr;
            auto it = by_key.find(SubscriptionKey{*topic, name});
            return it == by_key.end() ? nullptr : &it->second;
        };
        for (const auto& row : *counts) {
            SubscriptionBacklog* stat = entry(row.topic, row.subscription_name);
            if (!stat) continue;
            if (row.status == static_cast<std::int32_t>(JobStatus::Pending)) stat->pending = row.count;
            if (row.status == static_cast<std::int32_t>(JobStatus::Running)) stat->running = row.count;
        }
        const std::int64_t now = now_ms();
        for (const auto& row : *oldest) {
            SubscriptionBacklog* stat = entry(row.topic, row.subscription_name);
            if (stat && row.oldest_created_at) stat->oldest_pending_age_ms = age_at(now, *row.oldest_created_at);
        }
        for (const auto& row : *dead) {
            if (SubscriptionBacklog* stat = entry(row.topic, row.subscription_name)) stat->dead = row.count;
        }
        std::vector<SubscriptionBacklog> out;
        out.reserve(by_key.size());
        for (auto& [key, stat] : by_key) out.push_back(std::move(stat));
        return out;
    });
}

Result<std::uint64_t> SqliteStorage::purge_topic_messages(std::int64_t now, std::int64_t limit) {
    if (limit < 1) return 0;
    auto lease = checkout();
    if (!lease) return error_of(std::move(lease).error());
    SqliteConnection& c = **lease;
    const std::size_t budget = static_cast<std::size_t>(limit);
    std::vector<std::string> collected;
    auto remaining = [&] { return static_cast<std::int64_t>(budget - std::min(budget, collected.size())); };
    auto collect = [&](Result<std::vector<std::string>> ids) -> Status {
        if (!ids) return std::unexpected(std::move(ids).error());
        for (auto& id : *ids) collected.push_back(std::move(id));
        return {};
    };

    // Cursor floors: the smallest cursor of a topic's log readers; a reader without a cursor has read
    // nothing, so its topic has no floor.
    auto cursors = query_as(c, sql::topic_subscriptions_topic_cursors_by_mode_select_sql(kSqlite), sql::read_topic_cursor);
    if (!cursors) return error_of(std::move(cursors).error());
    std::map<std::string, std::optional<std::string>> floors;
    for (auto& row : *cursors) {
        auto [it, fresh] = floors.try_emplace(row.topic, row.cursor);
        if (fresh) continue;
        if (!it->second || !row.cursor)
            it->second.reset();
        else if (*row.cursor < *it->second)
            it->second = row.cursor;
    }

    KESTRO_TRY(collect(query_as(c, sql::topic_messages_expired_ids_select_sql(kSqlite, now, limit), sql::read_single_text)));

    for (const auto& [topic, floor] : floors) {
        if (remaining() <= 0) break;
        if (!floor) continue;
        KESTRO_TRY(collect(query_as(c, sql::topic_messages_ids_upto_select_sql(kSqlite, topic, *floor, remaining()),
                                    sql::read_single_text)));
    }

    if (remaining() > 0) {
        auto delivered = query_as(c, sql::topic_deliveries_subscriptions_select_sql(kSqlite), sql::read_subscription_key);
        if (!delivered) return error_of(std::move(delivered).error());
        auto readers = query_as(c, sql::topic_subscriptions_by_mode_select_sql(kSqlite), sql::read_subscription_key);
        if (!readers) return error_of(std::move(readers).error());
        std::map<std::string, std::set<std::string>> leased_by;
        for (auto& row : *delivered) leased_by[row.topic].insert(std::move(row.subscription_name));
        std::map<std::string, std::vector<std::string>> readers_of;
        for (auto& row : *readers) readers_of[row.topic].push_back(std::move(row.subscription_name));

        for (const auto& [topic, leasers] : leased_by) {
            if (remaining() <= 0) break;
            // A log reader that never leased anything of this topic has acknowledged none of it.
            const auto& names = readers_of[topic];
            const bool everyone_leased =
                std::all_of(names.begin(), names.end(), [&](const std::string& n) { return leasers.contains(n); });
            if (!everyone_leased) continue;
            auto candidates = query_as(c, sql::topic_messages_oldest_ids_select_sql(kSqlite, topic, remaining()),
                                       sql::read_single_text);
            if (!candidates) return error_of(std::move(candidates).error());
            if (candidates->empty()) continue;
            auto acks = query_as(c, sql::topic_deliveries_message_counts_select_sql(kSqlite, topic, *candidates),
                                 sql::read_message_ack_count);
            if (!acks) return error_of(std::move(acks).error());
            const auto required = static_cast<std::int64_t>(leasers.size());
            for (auto& ack : *acks)
                if (ack.count == required) collected.push_back(std::move(ack.message_id));
        }
    }

    if (collected.empty()) return 0;
    std::sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    // Messages and their delivery rows leave together, or not at all.
    return in_transaction(c, TxKind::Immediate, [&]() -> Result<std::uint64_t> {
        std::uint64_t deleted = 0;
        for (std::size_t start = 0; start < collected.size(); start += kPurgeDeleteChunk) {
            const auto first = collected.begin() + static_cast<std::ptrdiff_t>(start);
            const auto last = collected.begin() + static_cast<std::ptrdiff_t>(std::min(collected.size(), start + kPurgeDeleteChunk));
            std::vector<std::string> chunk(first, last);
            auto removed = exec(c, sql::topic_messages_delete_by_ids_sql(kSqlite, chunk));
            if (!removed) return error_of(std::move(removed).error());
            deleted += static_cast<std::uint64_t>(*removed);
            KESTRO_TRY(exec(c, sql::topic_deliveries_delete_by_messages_sql(kSqlite, std::move(chunk))));
        }
        return deleted;
    });
}

}  // namespace kestro::sqlite
