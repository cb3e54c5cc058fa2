// Task log lines: log:{id}, indexed by logs:all and logs:by_job:{job} (scored by logged_at).
#include <algorithm>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::redis {

// The line is stored under its own key, while the two sorted sets hold just its id, scored by
// logged_at, so later reads go from a time range to ids and from ids to documents. The log:{id}
// key and both index members must use the same id, or the readers cannot find the document.
Status RedisStorage::write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                                    const std::string& message, const std::optional<std::string>& extra,
                                    const Namespace& ns) {
    LogEntry e{uuid_v7(), job_id, task_name, level, message, extra, now_ms(), ns};
    // Encoding comes before connecting, so an entry that cannot be serialised fails without having
    // written a document or an index member.
    auto json = e.to_json();
    if (!json) return fail(std::move(json).error());
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // One score text serves both indexes, which keeps a line at the same place in the job's order
    // and in the global one.
    const std::string at = score_text(e.logged_at);
    KESTRO_TRY((*c)->pipeline({{"SET", key({"log", e.id}), *json},
                               {"ZADD", key({"logs", "by_job", job_id}), at, e.id},
                               {"ZADD", key({"logs", "all"}), at, e.id}}));
    return {};
}

// Reads the whole index of one job, oldest first, then loads the documents in one call. An empty
// ns means no namespace filter; otherwise the entry's namespace must be equal to it.
Result<std::vector<LogEntry>> RedisStorage::get_task_logs(const std::string& job_id, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = read_members(**c, {"ZRANGEBYSCORE", key({"logs", "by_job", job_id}), "-inf", "+inf"});
    if (!ids) return fail(std::move(ids).error());
    std::vector<std::string> keys;
    for (const auto& id : *ids) keys.push_back(key({"log", id}));
    auto entries = load_records<LogEntry>(**c, keys);
    if (!entries) return fail(std::move(entries).error());
    std::vector<LogEntry> out;
    for (auto& e : *entries)
        if (!ns || e.namespace_ == ns) out.push_back(std::move(e));
    // Orders by the logged_at in the documents themselves; being stable, the sort leaves lines of
    // the same millisecond in the order they were loaded.
    std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) { return a.logged_at < b.logged_at; });
    return out;
}

// Returns the newest lines first with logged_at at or after since. A limit of 0 returns nothing
// without connecting, and a negative limit means no cap. Filters live in the documents, not in the
// index, so any filter forces the paged path below.
Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const std::optional<std::string>& task_name,
                                                            const std::optional<std::string>& level, std::int64_t since,
                                                            std::int64_t limit, const Namespace& ns) {
    std::vector<LogEntry> out;
    if (limit == 0) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string all = key({"logs", "all"});
    if (!task_name && !level && !ns) {
        // Unfiltered: the `limit` newest ids (all of them when negative), one read of their documents;
        // a line whose document is gone is not replaced by an older one.
        Argv range{"ZREVRANGEBYSCORE", all, "+inf", score_text(since)};
        // Redis applies LIMIT to the ids before a document is read, which is right here because no
        // filter can drop a line afterwards.
        if (limit > 0) range.insert(range.end(), {"LIMIT", "0", std::to_string(limit)});
        auto ids = read_members(**c, range);
        if (!ids) return fail(std::move(ids).error());
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(key({"log", id}));
        return load_records<LogEntry>(**c, keys);
    }
    constexpr std::int64_t kPage = 500;
    // Pages newest first, filtered here, until the limit is reached or the index is exhausted.
    for (std::int64_t offset = 0;; offset += kPage) {
        auto ids = read_members(**c, {"ZREVRANGEBYSCORE", all, "+inf", score_text(since), "LIMIT",
                                      std::to_string(offset), std::to_string(kPage)});
        if (!ids) return fail(std::move(ids).error());
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(key({"log", id}));
        auto entries = load_records<LogEntry>(**c, keys);
        if (!entries) return fail(std::move(entries).error());
        for (auto& e : *entries) {
            // An absent filter lets each entry through; those present must all match.
            if ((task_name && e.task_name != *task_name) || (level && e.level != *level) || (ns && e.namespace_ != ns))
                continue;
            out.push_back(std::move(e));
            // Checked after each push, so a positive limit is met exactly, even in the middle of a
            // page. A negative limit skips this test and reads to the end.
            if (limit > 0 && static_cast<std::int64_t>(out.size()) == limit) return out;
        }
        // The end is judged by the ids, not by the entries, which may be fewer when documents are
        // gone. With 1200 ids the pages hold 500, 500 and 200, and the third one ends the loop;
        // with exactly 1000, an empty third page does.
        if (static_cast<std::int64_t>(ids->size()) < kPage) return out;
    }
}

Result<std::uint64_t> RedisStorage::purge_task_logs(std::int64_t cutoff) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The first callback turns an id into its document key; the second reads the document to find
    // the job index that also lists the id, since logs:all does not record the job.
    return purge_scored(
        **c, key({"logs", "all"}), cutoff, [&](const std::string& id) { return key({"log", id}); },
        [&](std::string_view doc) -> std::optional<std::string> {
            auto e = LogEntry::from_json(doc);
            // A document that does not decode names no job, so no second index key is given for
            // it.
            if (!e) return std::nullopt;
            return key({"logs", "by_job", e->job_id});
        });
}

// Counts over the same logs:all index that purge_task_logs works from.
Result<std::int64_t> count_task_logs_before(const RedisStorage& s, std::int64_t cutoff) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    return count_scored(**c, s.key({"logs", "all"}), cutoff);
}

}  // namespace kestro::redis
