// The delivery backlog report: per subscription, its delivery jobs waiting, running and dead, read
// from sub:{topic}:{name}:pending (scored by created_at), :running and :dead.
#include <algorithm>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/pubsub_records.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {

Result<std::vector<SubscriptionBacklog>> RedisStorage::topic_backlog_stats() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto entries = all_sub_entries(*this, **c);
    if (!entries) return fail(std::move(entries).error());
    std::vector<SubscriptionBacklog> out;
    if (entries->empty()) return out;
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    std::vector<Argv> cmds;
    for (const auto& e : *entries) {
        cmds.push_back({"ZCARD", key({"sub", e.topic, e.subscription_name, "pending"})});
        cmds.push_back({"SCARD", key({"sub", e.topic, e.subscription_name, "running"})});
        cmds.push_back({"SCARD", key({"sub", e.topic, e.subscription_name, "dead"})});
        cmds.push_back({"ZRANGE", key({"sub", e.topic, e.subscription_name, "pending"}), "0", "0", "WITHSCORES"});
    }
    auto replies = (*c)->pipeline(cmds);
    if (!replies) return fail(std::move(replies).error());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& e = (*entries)[i];
        const Reply* r = &(*replies)[i * 4];
        SubscriptionBacklog row{e.topic, e.subscription_name, e.task_name, e.queue, e.active, e.durable,
                                r[0].integer, r[1].integer, r[2].integer, std::nullopt};
        auto oldest = reply_strings(r[3]);
        if (!oldest) return fail(std::move(oldest).error());
        if (oldest->size() == 2)
            if (auto score = parse_decimal<double>((*oldest)[1]))
                row.oldest_pending_age_ms = std::max<std::int64_t>(now - static_cast<std::int64_t>(*score), 0);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kestro::redis
