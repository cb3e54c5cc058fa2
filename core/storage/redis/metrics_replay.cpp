// Task metrics (metric:{id}, indexed by metrics:all and metrics:by_task:{task}) and replay records
// (replay:{id}, listed per replayed job in replay:by_original:{id}).
#include <algorithm>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::redis {

// Takes ids from one index, the task's own when a name is given, then loads their documents and
// filters by namespace here, since neither index key has a namespace part. Without a value in ns,
// the entries of all namespaces are kept.
Result<std::vector<MetricEntry>> RedisStorage::get_metrics(const std::optional<std::string>& task_name,
                                                           std::int64_t since, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string index = task_name ? key({"metrics", "by_task", *task_name}) : key({"metrics", "all"});
    // Both bounds of the range are inclusive, so a metric scored exactly at since is returned.
    auto ids = read_members(**c, {"ZRANGEBYSCORE", index, score_text(since), "+inf"});
    if (!ids) return fail(std::move(ids).error());
    std::vector<std::string> keys;
    for (const auto& id : *ids) keys.push_back(key({"metric", id}));
    auto entries = load_records<MetricEntry>(**c, keys);
    if (!entries) return fail(std::move(entries).error());
    std::vector<MetricEntry> out;
    for (auto& m : *entries) {
        if (ns && m.namespace_ != ns) continue;
        // The namespace is needed only for the filter above; callers get the entries with it
        // cleared.
        m.namespace_.reset();
        out.push_back(std::move(m));
    }
    // Newest first; entries with an equal recorded_at keep the order in which they were loaded.
    std::stable_sort(out.begin(), out.end(),
                     [](const MetricEntry& a, const MetricEntry& b) { return a.recorded_at > b.recorded_at; });
    return out;
}

// Leaves the sweep to purge_scored and supplies two callbacks: one turns an id into its document
// key, the other reads the task name out of the document to find the second index that lists the
// id. A document that does not parse yields nullopt, as its task is then unknown.
Result<std::uint64_t> RedisStorage::purge_metrics(std::int64_t cutoff) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return purge_scored(
        **c, key({"metrics", "all"}), cutoff, [&](const std::string& id) { return key({"metric", id}); },
        [&](std::string_view doc) -> std::optional<std::string> {
            auto m = MetricEntry::from_json(doc);
            if (!m) return std::nullopt;
            return key({"metrics", "by_task", m->task_name});
        });
}

// Counts over the same index and cutoff that purge_metrics works with, so the two must keep using
// the same key.
Result<std::int64_t> count_metrics_before(const RedisStorage& s, std::int64_t cutoff) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    return count_scored(**c, s.key({"metrics", "all"}), cutoff);
}

// Stores the document under a fresh id and appends that id to the original job's list, from which
// get_replay_history finds it again.
Status RedisStorage::record_replay(const std::string& original_job_id, const std::string& replay_job_id,
                                   const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                                   const std::optional<std::string>& original_error,
                                   const std::optional<std::string>& replay_error) {
    ReplayHistoryEntry e{uuid_v7(),       original_job_id, replay_job_id, now_ms(),
                         original_result, replay_result,   original_error, replay_error};
    // Encoding comes before connecting, so an entry that cannot be encoded leaves nothing behind
    // in the store.
    auto json = e.to_json();
    if (!json) return fail(std::move(json).error());
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The document goes first: a pipeline runs in order but other clients may get in between, and
    // a reader must not find an id in the list before its document exists.
    KESTRO_TRY((*c)->pipeline({{"SET", key({"replay", e.id}), *json},
                               {"RPUSH", key({"replay", "by_original", original_job_id}), e.id}}));
    return {};
}

// Reads the job's whole list of ids (0 to -1), then the document of each. A job that was never
// replayed has no list, which Redis answers like an empty one.
Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(const std::string& original_job_id) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = read_members(**c, {"LRANGE", key({"replay", "by_original", original_job_id}), "0", "-1"});
    if (!ids) return fail(std::move(ids).error());
    std::vector<std::string> keys;
    for (const auto& id : *ids) keys.push_back(key({"replay", id}));
    auto out = load_records<ReplayHistoryEntry>(**c, keys);
    if (!out) return fail(std::move(out).error());
    // Newest first; two replays of one millisecond stay in the order they were recorded.
    std::stable_sort(out->begin(), out->end(), [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) {
        return a.replayed_at > b.replayed_at;
    });
    return out;
}

}  // namespace kestro::redis
