// Delivery backlogs: per subscription, the ids of its delivery jobs (jobs whose notes name the topic
// and the subscription) that are Pending (sub:{topic}:{name}:pending, scored by created_at), Running
// (:running) and gone to the dead letters (:dead), and the backlog report read from them. They serve
// the report only: their moves ride in the writes that move the jobs, and an update that is lost
// skews the report until the job's next move.
#include <algorithm>

#include "core/storage/job_notes.hpp"
#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/pubsub_records.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::redis {
namespace {

constexpr std::string_view kPubsubLog = "kestro_core::storage::redis_backend::pubsub";

}  // namespace

void subscription_backlog_keys(const RedisStorage& s, std::vector<Argv>& cmds, const Job& job, JobStatus status) {
    const auto sub = subscription_from_notes(job.notes);
    if (!sub) return;
    const std::string pending = s.key({"sub", sub->first, sub->second, "pending"});
    const std::string running = s.key({"sub", sub->first, sub->second, "running"});
    const std::string& id = job.id;
    switch (status) {
    case JobStatus::Pending:
        // Scored by created_at: the oldest entry is the delivery that has waited longest since it was
        // published, retries and delays included.
        cmds.push_back({"SREM", running, id});
        cmds.push_back({"ZADD", pending, std::to_string(job.created_at), id});
        return;
    case JobStatus::Running:
        cmds.push_back({"ZREM", pending, id});
        cmds.push_back({"SADD", running, id});
        return;
    case JobStatus::Dead:
        cmds.push_back({"ZREM", pending, id});
        cmds.push_back({"SREM", running, id});
        cmds.push_back({"SADD", s.key({"sub", sub->first, sub->second, "dead"}), id});
        return;
    case JobStatus::Complete:
    case JobStatus::Failed:
    case JobStatus::Cancelled:
        cmds.push_back({"ZREM", pending, id});
        cmds.push_back({"SREM", running, id});
        return;
    }
}

void subscription_dead_key(const RedisStorage& s, std::vector<Argv>& cmds, const std::optional<std::string>& notes,
                           const std::string& job_id) {
    if (const auto sub = subscription_from_notes(notes))
        cmds.push_back({"SREM", s.key({"sub", sub->first, sub->second, "dead"}), job_id});
}

void RedisStorage::reindex_delivery_backlog(Connection& c, const std::vector<Job>& jobs, JobStatus status) const {
    std::vector<Argv> cmds;
    for (const auto& job : jobs) subscription_backlog_keys(*this, cmds, job, status);
    if (cmds.empty()) return;
    if (auto sent = c.pipeline(cmds); !sent)
        LOG_WARN(kPubsubLog, "pub/sub backlog reindex failed (metrics only): {}", sent.error().message());
}

Result<std::vector<SubscriptionBacklog>> RedisStorage::topic_backlog_stats() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto entries = all_sub_entries(*this, **c);
    if (!entries) return fail(std::move(entries).error());
    std::vector<SubscriptionBacklog> out;
    if (entries->empty()) return out;
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    // Three counts and the oldest pending entry per subscription, all in one round trip.
    std::vector<Argv> cmds;
    for (const auto& e : *entries) {
        const std::string pending = key({"sub", e.topic, e.subscription_name, "pending"});
        cmds.push_back({"ZCARD", pending});
        cmds.push_back({"SCARD", key({"sub", e.topic, e.subscription_name, "running"})});
        cmds.push_back({"SCARD", key({"sub", e.topic, e.subscription_name, "dead"})});
        cmds.push_back({"ZRANGE", pending, "0", "0", "WITHSCORES"});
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
        if (oldest->size() == 2) {
            auto score = parse_decimal<double>((*oldest)[1]);
            if (!score) return fail(QueueError::Redis{"ZRANGE: unexpected score " + (*oldest)[1]});
            row.oldest_pending_age_ms = std::max<std::int64_t>(saturating_sub(now, static_cast<std::int64_t>(*score)), 0);
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace kestro::redis
