/*
 * Reports how far subscriptions are behind and deletes messages that are finished with.
 * topic_log_stats runs one query for each cursor; topic_backlog_stats starts from a zeroed entry
 * per subscription and fills it from grouped job and dead-letter queries. Both run outside a
 * transaction, so their figures can come from slightly different moments. purge_topic_messages
 * gathers ids in three passes, expired, behind the cursors, and acknowledged through deliveries,
 * all drawing on one limit, and then deletes those messages together with their deliveries.
 */
#pragma once
// Topic statistics (log lag, delivery backlog) and the purge of messages nobody needs any more. Shared by both SQL stores.
#include <algorithm>
#include <map>
#include <set>

#include "core/storage/sql/columns/dead_letter.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_messages.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/fragments/topic_fragments.hpp"
#include "core/storage/sql/statements/composed_listings.hpp"
#include "core/storage/sql/statements/dead_letter_selects.hpp"
#include "core/storage/sql/statements/deletes.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/topic_selects.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"

namespace kestro::sql_store {

namespace topic_stats_detail {

using Key = std::pair<std::string, std::string>;

// A timestamp ahead of now gives 0 rather than a negative age: now 1000 and since 1200 yield 0.
inline std::int64_t age(std::int64_t now, std::int64_t since) { return std::max<std::int64_t>(saturating_sub(now, since), 0); }

// Splits the ids so that one statement binds at most kIdsPerStatement: 1200 ids run as 500, 500
// and 200. The count is added to what deleted already holds, and a null pointer skips it. A
// failure leaves earlier slices executed, so the caller has to hold a transaction around it.
template <class C>
Status delete_in_chunks(C& c, const std::vector<std::string>& ids,
                        sql::Statement (*statement)(sql::Dialect, sql::IdList), std::uint64_t* deleted) {
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const auto end = std::min(ids.size(), start + kIdsPerStatement);
        auto n = exec(c, statement(dialect_of(c), std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                                     ids.begin() + static_cast<std::ptrdiff_t>(end))));
        if (!n) return error_of(std::move(n).error());
        if (deleted) *deleted += static_cast<std::uint64_t>(*n);
    }
    return {};
}

}  // namespace topic_stats_detail
using namespace topic_stats_detail;

template <class Store>
Result<std::vector<TopicLogStats>> topic_log_stats(Store& store) {
    // Read once, so the ages of all subscriptions are measured from the same instant.
    const std::int64_t now = now_ms();
    return with_conn(store, [&](auto& c) -> Result<std::vector<TopicLogStats>> {
        auto subs = query_as(c, sql::topic_subscriptions_cursors_by_mode_select_sql(dialect_of(c)), sql::read_subscription_cursor);
        if (!subs) return error_of(std::move(subs).error());
        std::vector<TopicLogStats> out;
        for (auto& sub : *subs) {
            auto rows = c.query(sql::topic_log_stats_select_sql(dialect_of(c), sub.topic, sub.cursor));
            if (!rows) return error_of(std::move(rows).error());
            // These defaults stand when the query gives no row: a lag of 0 and no age.
            TopicLogStats stat{sub.topic, sub.subscription_name, sub.cursor, 0, std::nullopt};
            if (!rows->empty()) {
                // Cells are read in column order, lag and then oldest time; status() is checked
                // after both, before the age is worked out.
                sql::RowReader r(rows->front(), 2);
                stat.lag = r.i64();
                auto oldest = r.opt_i64();
                KESTRO_TRY(r.status());
                if (oldest) stat.oldest_unacked_age_ms = age(now, *oldest);
            }
            out.push_back(std::move(stat));
        }
        return out;
    });
}

template <class Store>
Result<std::vector<SubscriptionBacklog>> topic_backlog_stats(Store& store) {
    return with_conn(store, [&](auto& c) -> Result<std::vector<SubscriptionBacklog>> {
        auto subs = query_as(c, sql::topic_subscriptions_all_select_sql(dialect_of(c)), sql::read_topic_subscription_row);
        if (!subs) return error_of(std::move(subs).error());
        // The map gives each subscription its entry up front, so one without jobs is still
        // reported with zeros, and its key order sorts the result by topic and then name.
        std::map<Key, SubscriptionBacklog> by_key;
        for (auto& row : *subs) {
            auto& s = row.subscription;
            by_key.emplace(Key{s.topic, s.subscription_name},
                           SubscriptionBacklog{s.topic, s.subscription_name, s.task_name, s.queue, s.active, s.durable,
                                               0, 0, 0, std::nullopt});
        }
        // Null for a row without a topic or with a subscription that is not in the map; its
        // figures are then left out.
        auto find = [&](const std::optional<std::string>& topic, const std::string& name) -> SubscriptionBacklog* {
            if (!topic) return nullptr;
            auto it = by_key.find(Key{*topic, name});
            return it == by_key.end() ? nullptr : &it->second;
        };
        auto counts = query_as(c, sql::jobs_subscription_status_counts_sql(dialect_of(c)), sql::read_subscription_status_count);
        if (!counts) return error_of(std::move(counts).error());
        for (const auto& row : *counts)
            if (auto* b = find(row.topic, row.subscription_name)) {
                if (row.status == job_status_code(JobStatus::Pending)) b->pending = row.count;
                if (row.status == job_status_code(JobStatus::Running)) b->running = row.count;
            }
        auto oldest = query_as(c, sql::jobs_subscription_oldest_pending_sql(dialect_of(c)), sql::read_subscription_oldest_pending);
        if (!oldest) return error_of(std::move(oldest).error());
        const std::int64_t now = now_ms();
        for (const auto& row : *oldest)
            if (auto* b = find(row.topic, row.subscription_name); b && row.oldest_created_at)
                b->oldest_pending_age_ms = age(now, *row.oldest_created_at);
        auto dead = query_as(c, sql::dead_letter_subscription_counts_select_sql(dialect_of(c)), sql::read_subscription_dead_count);
        if (!dead) return error_of(std::move(dead).error());
        for (const auto& row : *dead)
            if (auto* b = find(row.topic, row.subscription_name)) b->dead = row.count;
        std::vector<SubscriptionBacklog> out;
        for (auto& [key, backlog] : by_key) out.push_back(std::move(backlog));
        return out;
    });
}

template <class Store>
Result<std::uint64_t> purge_topic_messages(Store& store, std::int64_t now, std::int64_t limit) {
    if (limit < 1) return 0;
    // Collecting and deleting share one write transaction: a message is never deleted while its
    // deliveries stay, nor judged fully read by a state another writer has since changed.
    return in_write(store, [&](auto& c) -> Result<std::uint64_t> {
        std::vector<std::string> ids;
        // What is left of the limit for the next pass: with a limit of 100, 30 expired ids leave
        // 70. An id found by two passes counts twice, so a call can delete fewer than the limit
        // while more are due.
        auto left = [&] { return limit - static_cast<std::int64_t>(ids.size()); };
        auto collect = [&](const sql::Statement& s) -> Status {
            auto found = query_as(c, s, sql::read_text_cell);
            if (!found) return error_of(std::move(found).error());
            for (auto& id : *found) ids.push_back(std::move(id));
            return {};
        };

        // The floor of each topic: the smallest cursor of its log readers, none once one has no cursor.
        auto cursors = query_as(c, sql::topic_subscriptions_topic_cursors_by_mode_select_sql(dialect_of(c)), sql::read_topic_cursor);
        if (!cursors) return error_of(std::move(cursors).error());
        std::map<std::string, std::string> floors;
        std::set<std::string> floorless;
        for (auto& row : *cursors) {
            if (!row.cursor) {
                // One reader without a cursor may still need the whole topic, so nothing in it is
                // purged by floor.
                floorless.insert(row.topic);
                continue;
            }
            // Cursors are compared as text, so the ids must sort in message order; cursors b, a
            // and c give the floor a.
            auto [it, fresh] = floors.emplace(row.topic, *row.cursor);
            if (!fresh && *row.cursor < it->second) it->second = *row.cursor;
        }

        // Expired messages come first and go whether or not they were read.
        KESTRO_TRY(collect(sql::topic_messages_expired_ids_select_sql(dialect_of(c), now, limit)));
        for (const auto& [topic, floor] : floors) {
            if (left() <= 0) break;
            // A topic can be in both collections, since a reader without a cursor may follow one
            // that has set a floor.
            if (floorless.count(topic)) continue;
            KESTRO_TRY(collect(sql::topic_messages_ids_upto_select_sql(dialect_of(c), topic, floor, left())));
        }
        if (left() > 0) {
            auto delivered = query_as(c, sql::topic_deliveries_subscriptions_select_sql(dialect_of(c)), sql::read_subscription_key);
            if (!delivered) return error_of(std::move(delivered).error());
            auto readers = query_as(c, sql::topic_subscriptions_by_mode_select_sql(dialect_of(c)), sql::read_subscription_key);
            if (!readers) return error_of(std::move(readers).error());
            std::map<std::string, std::set<std::string>> leased_by;
            for (const auto& k : *delivered) leased_by[k.topic].insert(k.subscription_name);
            std::map<std::string, std::set<std::string>> log_readers;
            for (const auto& k : *readers) log_readers[k.topic].insert(k.subscription_name);
            for (const auto& [topic, leasers] : leased_by) {
                if (left() <= 0) break;
                const auto& all = log_readers[topic];
                // A log reader without any delivery row on this topic leaves no sign there of what
                // it has read, so the topic is skipped rather than judged by the others alone.
                if (std::any_of(all.begin(), all.end(), [&](const std::string& s) { return !leasers.count(s); })) continue;
                auto candidates = query_as(c, sql::topic_messages_oldest_ids_select_sql(dialect_of(c), topic, left()),
                                           sql::read_text_cell);
                if (!candidates) return error_of(std::move(candidates).error());
                if (candidates->empty()) continue;
                auto acked = query_as(c, sql::topic_deliveries_message_counts_select_sql(dialect_of(c), topic, *candidates),
                                      sql::read_message_ack_count);
                if (!acked) return error_of(std::move(acked).error());
                // A message goes only when its count equals the number of subscriptions with
                // deliveries on the topic: of 3, a count of 3 is collected and 2 stays. A
                // candidate without a count row stays too.
                for (const auto& row : *acked)
                    if (row.count == static_cast<std::int64_t>(leasers.size())) ids.push_back(row.message_id);
            }
        }
        if (ids.empty()) return 0;
        // Passes can find the same message, and unique removes only neighbours, so the list is
        // sorted first.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::uint64_t deleted = 0;
        KESTRO_TRY(delete_in_chunks(c, ids, sql::topic_messages_delete_by_ids_sql, &deleted));
        // Deliveries of the same ids go too; the null pointer keeps them out of the returned
        // count, which is of messages.
        KESTRO_TRY(delete_in_chunks(c, ids, sql::topic_deliveries_delete_by_messages_sql, nullptr));
        return deleted;
    });
}

}  // namespace kestro::sql_store
