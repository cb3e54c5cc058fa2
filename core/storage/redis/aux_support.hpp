#pragma once
// Helpers shared by the auxiliary stores of the Redis store (dead letters, topics, subscriptions,
// periodic tasks, logs and metrics).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/redis/redis_storage.hpp"

namespace kestro::redis {

// Sends every write (each a command whose second element is its one key) in one script, applied only
// while `guard` still holds `read` (or is still absent when `read` is none). False: it changed.
Result<bool> guarded_write(Connection& c, const std::string& guard, const std::optional<std::string>& read,
                           const std::vector<Argv>& writes);

// GET of many keys in one round trip (MGET), nil as none; an empty list sends nothing.
Result<std::vector<std::optional<std::string>>> get_many(Connection& c, const std::vector<std::string>& keys);
// The job documents at `keys` as get_many reads them, but a long one with its payload left out
// ("payload":[]) and read without it (jobs_without_payload.lua); a short one may come whole: for
// decisions on a job's other fields.
Result<std::vector<std::optional<std::string>>> get_jobs_without_payload(Connection& c,
                                                                        const std::vector<std::string>& keys);

// The text of a Unix millisecond time as a sorted-set score.
inline std::string score_text(std::int64_t ms) { return std::to_string(ms); }

// The documents of `keys` read as R, in order, missing ones skipped; an unreadable one fails the call.
template <class R>
Result<std::vector<R>> load_records(Connection& c, const std::vector<std::string>& keys) {
    auto docs = get_many(c, keys);
    if (!docs) return fail(std::move(docs).error());
    std::vector<R> out;
    for (auto& doc : *docs) {
        if (!doc) continue;
        auto r = R::from_json(*doc);
        if (!r) return fail(std::move(r).error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Removes, 500 at a time, every member of the sorted set `all` scored at or before the cutoff, with its
// document (`doc_key` of the member) and its entry in the index that `secondary` names from a readable
// document. Answers the number of members removed, documents present or not.
Result<std::uint64_t> purge_scored(Connection& c, const std::string& all, std::int64_t cutoff,
                                   const std::function<std::string(const std::string&)>& doc_key,
                                   const std::function<std::optional<std::string>(std::string_view)>& secondary);

// The number of members purge_scored would remove at this cutoff (inclusive, like the purge).
Result<std::int64_t> count_scored(Connection& c, const std::string& all, std::int64_t cutoff);

// Refuses a name that holds `separator`: the store's keys and index members could not tell its parts apart.
Status refuse_separator(std::string_view what, std::string_view name, char separator);

}  // namespace kestro::redis

namespace kestro::redis {
// The writes that store a new job and its indexes (enqueue.cpp).
void add_enqueue_commands(const RedisStorage& s, const Job& job, std::string json,
                          const std::vector<std::string>& deps, std::vector<Argv>& cmds);
}  // namespace kestro::redis
