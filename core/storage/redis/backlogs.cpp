// The delivery backlog report: per subscription, its delivery jobs waiting and running and its dead
// letters. A delivery job is one whose notes name the topic and the subscription; the counts are read
// from the jobs of the subscription's task and from the dead letters, so they never drift from the
// jobs themselves.
#include <algorithm>
#include <map>

#include "core/storage/job_notes.hpp"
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

    using Pair = std::pair<std::string, std::string>;
    struct Counts {
        std::int64_t pending = 0, running = 0, dead = 0;
        std::optional<std::int64_t> oldest;
    };
    std::map<Pair, Counts> counts;
    std::map<std::string, bool> tasks;
    for (const auto& e : *entries) tasks[e.task_name] = true;
    for (const auto& [task, _] : tasks) {
        auto ids = read_members(**c, {"SMEMBERS", key({"jobs", "by_task", task})});
        if (!ids) return fail(std::move(ids).error());
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(key({"job", id}));
        auto jobs = load_records<Job>(**c, keys);
        if (!jobs) return fail(std::move(jobs).error());
        for (const auto& job : *jobs) {
            auto sub = subscription_from_notes(job.notes);
            if (!sub) continue;
            Counts& n = counts[*sub];
            if (job.status == JobStatus::Pending) {
                ++n.pending;
                n.oldest = std::min(n.oldest.value_or(job.created_at), job.created_at);
            } else if (job.status == JobStatus::Running) {
                ++n.running;
            }
        }
    }
    auto dead_ids = read_members(**c, {"ZRANGE", key({"dlq", "all"}), "0", "-1"});
    if (!dead_ids) return fail(std::move(dead_ids).error());
    std::vector<std::string> dead_keys;
    for (const auto& id : *dead_ids) dead_keys.push_back(key({"dlq", id}));
    auto dead = get_many(**c, dead_keys);
    if (!dead) return fail(std::move(dead).error());
    for (const auto& doc : *dead) {
        if (!doc) continue;
        auto e = DeadJobEntry::from_json(*doc);
        if (!e) continue;  // an unreadable dead letter is no delivery's
        if (auto sub = subscription_from_notes(e->notes)) ++counts[*sub].dead;
    }

    for (const auto& e : *entries) {
        const Counts n = counts[{e.topic, e.subscription_name}];
        std::optional<std::int64_t> age;
        if (n.oldest) age = std::max<std::int64_t>(saturating_sub(now, *n.oldest), 0);
        out.push_back({e.topic, e.subscription_name, e.task_name, e.queue, e.active, e.durable, n.pending, n.running,
                       n.dead, age});
    }
    return out;
}

}  // namespace kestro::redis
