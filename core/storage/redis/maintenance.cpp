// Recovery scans, bulk ends (revoke, purge queue), the archive move of finished live jobs, the
// archive purges and the retention dry run.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/index_backfill.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {
namespace {

// The scans read the documents of a status set this many per round trip: each read around its
// payload costs the server some tens of microseconds, so this bounds how long one call holds it.
constexpr std::size_t kScanChunk = 100;

// Jobs due per read of the expiry index, and the most reads one sweep makes.
constexpr std::int64_t kExpiryPage = 500;
constexpr int kExpiryPages = 40;
// What one SCAN-family call is asked to look at: bounds how long it holds the server.
constexpr std::string_view kScanCount = "1000";

// One step of a SCAN-family walk (SSCAN, ZSCAN) of `key` from `cursor`: the next cursor ("0" when the
// walk is over) and the elements (a sorted set's come with their scores).
Result<std::pair<std::string, std::vector<std::string>>> scan_step(Connection& c, std::string_view command,
                                                                   const std::string& key, const std::string& cursor) {
    auto r = c.command({std::string(command), key, cursor, "COUNT", std::string(kScanCount)});
    if (!r) return fail(std::move(r).error());
    if (!r->is_array() || r->elements.size() != 2 || !r->elements[0].is_string())
        return fail(QueueError::Redis{fmt::format("{}: unexpected reply", command)});
    auto items = reply_strings(r->elements[1]);
    if (!items) return fail(std::move(items).error());
    return std::pair{std::move(r->elements[0].str), std::move(*items)};
}

// The members of set `key`, read a bounded step at a time (SSCAN) rather than in one SMEMBERS, which
// holds the server for the whole set: every member there throughout the walk, once each.
Result<std::vector<std::string>> scan_members(Connection& c, const std::string& key) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::string cursor = "0";
    do {
        auto step = scan_step(c, "SSCAN", key, cursor);
        if (!step) return fail(std::move(step).error());
        cursor = std::move(step->first);
        for (auto& id : step->second)
            if (seen.insert(id).second) out.push_back(std::move(id));
    } while (cursor != "0");
    return out;
}

// No job has this id and text: a read's every document is decoded.
bool decode_all(const std::string& /*id*/, const std::string& /*text*/) { return false; }

// The documents of `ids` from `from` on, a chunk of them, decoded with their payloads left out (the
// scans decide on the other fields; get_jobs_without_payload); none where a document is gone or
// `settled` (given the id and text) takes it as decided without decoding it.
template <class Settled = decltype(&decode_all)>
Result<std::vector<std::optional<Job>>> load_chunk(const RedisStorage& s, Connection& c,
                                                   const std::vector<std::string>& ids, std::size_t from,
                                                   Settled&& settled = decode_all) {
    std::vector<std::string> keys;
    for (std::size_t i = from; i < std::min(ids.size(), from + kScanChunk); ++i) keys.push_back(s.key({"job", ids[i]}));
    auto docs = get_jobs_without_payload(c, keys);
    if (!docs) return fail(std::move(docs).error());
    std::vector<std::optional<Job>> jobs;
    jobs.reserve(docs->size());
    for (std::size_t k = 0; k < docs->size(); ++k) {
        const auto& doc = (*docs)[k];
        if (!doc || settled(ids[from + k], *doc)) {
            jobs.emplace_back();
            continue;
        }
        auto job = Job::from_json(*doc);
        if (!job) return fail(std::move(job).error());
        jobs.emplace_back(std::move(*job));
    }
    return jobs;
}

// The whole live documents of `ids` (the few a scan picked from their other fields), read and
// decoded; none where a job is gone since.
Result<std::vector<std::optional<RedisStorage::Loaded>>> load_whole(const RedisStorage& s, Connection& c,
                                                                    const std::vector<std::string>& ids) {
    std::vector<std::string> keys;
    for (const auto& id : ids) keys.push_back(s.key({"job", id}));
    auto docs = get_many(c, keys);
    if (!docs) return fail(std::move(docs).error());
    std::vector<std::optional<RedisStorage::Loaded>> out;
    out.reserve(docs->size());
    for (auto& doc : *docs) {
        if (!doc) {
            out.emplace_back();
            continue;
        }
        auto job = Job::from_json(*doc);
        if (!job) return fail(std::move(job).error());
        out.emplace_back(RedisStorage::Loaded{std::move(*doc), std::move(*job)});
    }
    return out;
}

// True when a job document's text alone shows that the job has no expiry: its only "expires_at" key
// holds null. The key cannot stand inside a string, whose quotes are escaped, so a single one is the
// job's own (or, with the job's own absent, the job has no expiry either).
bool text_without_expiry(std::string_view text) {
    constexpr std::string_view kKey = "\"expires_at\":";
    const auto at = text.find(kKey);
    if (at == std::string_view::npos || text.find(kKey, at + 1) != std::string_view::npos) return false;
    return text.substr(at + kKey.size()).starts_with("null");
}

// Ends the live jobs `ids` that `pick` selects, each decided from a read of its document (a chunk of
// them per round trip, without their payloads; the whole documents of those picked in one more) and
// re-checked where it is written: a job that changed (was claimed, say) is decided again from a fresh
// read and left alone when no longer picked.
// A job `settled` takes as decided from its text alone is left alone (see load_chunk).
template <class Pick, class Change, class Settled = decltype(&decode_all)>
Result<std::uint64_t> end_each(const RedisStorage& s, Connection& c, const std::vector<std::string>& ids, Pick&& pick,
                               Change&& change, Settled&& settled = decode_all) {
    std::uint64_t count = 0;
    for (std::size_t from = 0; from < ids.size(); from += kScanChunk) {
        auto jobs = load_chunk(s, c, ids, from, settled);
        if (!jobs) return fail(std::move(jobs).error());
        std::vector<std::string> picked;
        for (std::size_t k = 0; k < jobs->size(); ++k)
            if ((*jobs)[k] && pick(*(*jobs)[k])) picked.push_back(ids[from + k]);
        auto whole = load_whole(s, c, picked);
        if (!whole) return fail(std::move(whole).error());
        for (std::size_t k = 0; k < picked.size(); ++k) {
            const std::string& id = picked[k];
            std::optional<RedisStorage::Loaded> loaded = std::move((*whole)[k]);
            for (int attempt = 0;; ++attempt) {
                if (attempt == kCasAttempts) return fail(cas_gave_up("end", id));
                if (attempt > 0) {
                    auto again = s.load_live(c, id);
                    if (!again) return fail(std::move(again).error());
                    loaded = std::move(*again);
                }
                if (!loaded || !pick(loaded->job)) break;
                Job job = loaded->job;
                const JobStatus previous = job.status;
                change(job);
                auto written = s.finalize_job(c, loaded->text, job, previous, {});
                if (!written) return fail(std::move(written).error());
                if (*written == "ok") ++count;
                if (*written != "changed") break;
            }
        }
    }
    return count;
}

}  // namespace

// The sweep reads the jobs whose expiry passed from their index (written as jobs are enqueued and put
// back to Pending): its work follows the jobs due, not the Pending backlog. Jobs an earlier build
// enqueued without the index are filed by a walk of the Pending set a bounded step per sweep, which
// ends once it has covered the set (index_backfill.hpp).
Result<std::uint64_t> RedisStorage::expire_pending_jobs(std::int64_t now) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string index = key({"jobs", "expiry"});
    const std::string pending = key({"jobs", "status", "0"});
    const BackfillWalk walk{key({"jobs", "expiry", "walk"}),
                            {"SSCAN", pending},
                            {"COUNT", std::string(kBackfillCount)}};
    KESTRO_TRY(backfill_step(**c, walk, [&](const std::vector<std::string>& ids) -> Result<bool> {
        if (ids.empty()) return false;
        Argv scores{"ZMSCORE", index};
        scores.insert(scores.end(), ids.begin(), ids.end());
        auto filed = (*c)->command(scores);
        if (!filed) return fail(std::move(filed).error());
        if (!filed->is_array() || filed->elements.size() != ids.size())
            return fail(QueueError::Redis{"ZMSCORE: unexpected reply"});
        std::vector<std::string> unread;
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (filed->elements[i].is_nil()) unread.push_back(ids[i]);
        std::vector<Argv> adds;
        for (std::size_t from = 0; from < unread.size(); from += kScanChunk) {
            // Most documents show they have no expiry without being decoded.
            auto jobs = load_chunk(*this, **c, unread, from,
                                   [](const std::string&, const std::string& text) { return text_without_expiry(text); });
            if (!jobs) return fail(std::move(jobs).error());
            for (const auto& job : *jobs)
                if (job && job->expires_at) adds.push_back({"ZADD", index, std::to_string(*job->expires_at), job->id});
        }
        if (!adds.empty()) KESTRO_TRY((*c)->pipeline(adds));
        return !adds.empty();
    }));
    std::uint64_t count = 0;
    for (int page = 0; page < kExpiryPages; ++page) {
        auto ids = read_members(**c, {"ZRANGEBYSCORE", index, "-inf", "(" + std::to_string(now), "LIMIT", "0",
                                      std::to_string(kExpiryPage)});
        if (!ids) return fail(std::move(ids).error());
        if (ids->empty()) break;
        // Jobs still Pending whose stored expiry is not past (or gone) are filed again by it.
        std::vector<Argv> refile;
        auto ended = end_each(
            *this, **c, *ids,
            [&](const Job& j) {
                if (j.status != JobStatus::Pending) return false;
                if (!j.expires_at) {
                    refile.push_back({"ZREM", index, j.id});
                    return false;
                }
                if (*j.expires_at >= now) {
                    refile.push_back({"ZADD", index, std::to_string(*j.expires_at), j.id});
                    return false;
                }
                return true;
            },
            [&](Job& j) {
                j.status = JobStatus::Cancelled;
                j.completed_at = now;
                j.error = "expired";
            });
        if (!ended) return ended;
        count += *ended;
        if (!refile.empty()) KESTRO_TRY((*c)->pipeline(refile));
        // The rest left Pending (ended here or elsewhere, taken, gone); a Pending one the pick passed
        // over in a race is read again by the next sweep.
        auto dropped = (*c)->run(script("expiry_drop_unless_pending"), {index, pending}, *ids);
        if (!dropped) return fail(std::move(dropped).error());
        if (static_cast<std::int64_t>(ids->size()) < kExpiryPage) break;
    }
    return count;
}

namespace {

Result<std::uint64_t> cancel_pending_in(RedisStorage& s, const std::string& set_key, const std::string& reason,
                                        const Namespace& ns) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    auto ids = scan_members(**c, set_key);
    if (!ids) return fail(std::move(ids).error());
    const std::int64_t now = now_ms();
    return end_each(
        s, **c, *ids, [&](const Job& j) { return j.status == JobStatus::Pending && (!ns || j.namespace_ == ns); },
        [&](Job& j) {
            j.status = JobStatus::Cancelled;
            j.completed_at = now;
            j.error = reason;
        });
}

}  // namespace

Result<std::uint64_t> RedisStorage::revoke_task(const std::string& task_name, const Namespace& ns) {
    return cancel_pending_in(*this, key({"jobs", "by_task", task_name}), "revoked", ns);
}

Result<std::uint64_t> RedisStorage::purge_queue(const std::string& queue, const Namespace& ns) {
    return cancel_pending_in(*this, key({"jobs", "by_queue", queue}), "purged", ns);
}

namespace {

std::optional<std::int64_t> epoch_of_claim(std::string_view value) {
    auto text = claim_epoch(value);
    return text ? parse_decimal<std::int64_t>(*text) : std::nullopt;
}

}  // namespace

Result<std::vector<TimedOutJob>> RedisStorage::timed_out_jobs(std::int64_t now, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = scan_members(**c, key({"jobs", "status", "1"}));
    if (!ids) return fail(std::move(ids).error());
    // A job without a positive time limit has no deadline at all.
    const auto timed_out = [&](const Job& job) {
        if ((ns && job.namespace_ != ns) || job.status != JobStatus::Running) return false;
        const auto deadline = attempt_deadline(job);
        return deadline && *deadline < now;
    };
    std::vector<std::string> picked;
    for (std::size_t from = 0; from < ids->size(); from += kScanChunk) {
        auto chunk = load_chunk(*this, **c, *ids, from);
        if (!chunk) return fail(std::move(chunk).error());
        for (std::size_t k = 0; k < chunk->size(); ++k)
            if ((*chunk)[k] && timed_out(*(*chunk)[k])) picked.push_back((*ids)[from + k]);
    }
    // The jobs returned go whole to the result handler.
    auto whole = load_whole(*this, **c, picked);
    if (!whole) return fail(std::move(whole).error());
    std::vector<Job> jobs;
    for (auto& loaded : *whole)
        if (loaded && timed_out(loaded->job)) jobs.push_back(std::move(loaded->job));
    std::vector<TimedOutJob> out;
    out.reserve(jobs.size());
    for (std::size_t from = 0; from < jobs.size(); from += kScanChunk) {
        std::vector<std::string> keys;
        for (std::size_t i = from; i < std::min(jobs.size(), from + kScanChunk); ++i)
            keys.push_back(key({"exec_claim", jobs[i].id}));
        auto claims = get_many(**c, keys);
        if (!claims) return fail(std::move(claims).error());
        for (std::size_t k = 0; k < claims->size(); ++k) {
            TimedOutJob t{std::move(jobs[from + k]), std::nullopt, std::nullopt};
            if (const auto& claim = (*claims)[k]) {
                t.owner = claim_owner(*claim);
                t.epoch = epoch_of_claim(*claim);
            }
            out.push_back(std::move(t));
        }
    }
    return out;
}

namespace {

// Whether a scan's jobs come back whole or as read for their other fields (payload and result left out).
enum class Read { Whole, Fields };

// The Running jobs among `ids` (in `ns` when given) whose claim value, or its absence, `keep` accepts,
// each with that value: the claims a chunk per round trip, then the documents of the jobs kept without
// their payloads, then, with Read::Whole, the whole documents of those that pass.
template <class Keep>
Result<std::vector<std::pair<Job, std::optional<std::string>>>> running_with_claims(
    const RedisStorage& s, Connection& c, const std::vector<std::string>& ids, const Namespace& ns, Read read,
    Keep&& keep) {
    const auto held = [&](const Job& job) {
        return (!ns || job.namespace_ == ns) && job.status == JobStatus::Running;
    };
    std::vector<std::pair<Job, std::optional<std::string>>> out;
    for (std::size_t from = 0; from < ids.size(); from += kScanChunk) {
        std::vector<std::string> keys;
        for (std::size_t i = from; i < std::min(ids.size(), from + kScanChunk); ++i)
            keys.push_back(s.key({"exec_claim", ids[i]}));
        auto claims = get_many(c, keys);
        if (!claims) return fail(std::move(claims).error());
        std::vector<std::string> kept;
        std::vector<std::optional<std::string>> kept_claims;
        for (std::size_t k = 0; k < claims->size(); ++k) {
            if (!keep((*claims)[k])) continue;
            kept.push_back(ids[from + k]);
            kept_claims.push_back(std::move((*claims)[k]));
        }
        auto jobs = load_chunk(s, c, kept, 0);
        if (!jobs) return fail(std::move(jobs).error());
        std::vector<std::string> picked;
        std::vector<std::optional<std::string>> picked_claims;
        for (std::size_t k = 0; k < jobs->size(); ++k) {
            if (!(*jobs)[k] || !held(*(*jobs)[k])) continue;
            if (read == Read::Fields) {
                // A short document came whole: left out alike, whatever the job's size.
                Job& job = *(*jobs)[k];
                job.payload.clear();
                job.result.reset();
                out.emplace_back(std::move(job), std::move(kept_claims[k]));
                continue;
            }
            picked.push_back(kept[k]);
            picked_claims.push_back(std::move(kept_claims[k]));
        }
        auto whole = load_whole(s, c, picked);
        if (!whole) return fail(std::move(whole).error());
        for (std::size_t k = 0; k < whole->size(); ++k) {
            auto& loaded = (*whole)[k];
            if (!loaded || !held(loaded->job)) continue;
            out.emplace_back(std::move(loaded->job), std::move(picked_claims[k]));
        }
    }
    return out;
}

}  // namespace

Result<std::vector<OrphanedJob>> RedisStorage::orphaned_jobs(const std::vector<std::string>& live_owners,
                                                             const Namespace& ns) {
    std::vector<OrphanedJob> out;
    if (live_owners.empty()) return out;
    const std::unordered_set<std::string> alive(live_owners.begin(), live_owners.end());
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = scan_members(**c, key({"jobs", "status", "1"}));
    if (!ids) return fail(std::move(ids).error());
    auto held = running_with_claims(*this, **c, *ids, ns, Read::Whole, [&](const std::optional<std::string>& claim) {
        return claim && !alive.contains(claim_owner(*claim));
    });
    if (!held) return fail(std::move(held).error());
    for (auto& [job, claim] : *held) out.push_back(OrphanedJob{std::move(job), claim_owner(*claim)});
    return out;
}

namespace {

// The Running jobs (in `ns` when given) whose claim value, or its absence, `keep` accepts, each with the
// epoch of that claim.
template <class Keep>
Result<std::vector<HeldJob>> running_jobs_by_claim(const RedisStorage& s, const Namespace& ns, Read read, Keep&& keep) {
    std::vector<HeldJob> out;
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    auto ids = scan_members(**c, s.key({"jobs", "status", "1"}));
    if (!ids) return fail(std::move(ids).error());
    auto held = running_with_claims(s, **c, *ids, ns, read, [&](const std::optional<std::string>& claim) {
        return keep(claim ? std::optional<std::string_view>(*claim) : std::nullopt);
    });
    if (!held) return fail(std::move(held).error());
    for (auto& [job, claim] : *held)
        out.push_back(HeldJob{std::move(job), claim ? epoch_of_claim(*claim) : std::nullopt});
    return out;
}

}  // namespace

Result<std::vector<Job>> RedisStorage::unclaimed_running_jobs(std::int64_t started_before, const Namespace& ns) {
    auto held = running_jobs_by_claim(*this, ns, Read::Whole, [](std::optional<std::string_view> claim) { return !claim; });
    if (!held) return fail(std::move(held).error());
    std::vector<Job> jobs;
    for (auto& h : *held)
        if (h.job.started_at && *h.job.started_at < started_before) jobs.push_back(std::move(h.job));
    return jobs;
}

Result<std::vector<HeldJob>> RedisStorage::running_jobs_claimed_before(const std::string& owner,
                                                                       std::int64_t claimed_before,
                                                                       const Namespace& ns) {
    // The caller keeps most of these (its own dispatches hold them) and needs only the fields that name
    // an attempt of the few it recovers: a running job's payload is never read here, however large.
    return running_jobs_by_claim(*this, ns, Read::Fields, [&](std::optional<std::string_view> claim) {
        if (!claim || claim_owner(*claim) != owner) return false;
        const auto at = claim_time(*claim);
        return at && *at < claimed_before;
    });
}

Result<std::uint64_t> RedisStorage::archive_old_jobs(std::int64_t cutoff_ms) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::uint64_t count = 0;
    for (JobStatus s : {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}) {
        auto ids = scan_members(**c, key({"jobs", "status", status_code_text(s)}));
        if (!ids) return fail(std::move(ids).error());
        auto moved = end_each(
            *this, **c, *ids, [&](const Job& j) { return is_finished(j.status) && j.completed_at && *j.completed_at < cutoff_ms; },
            [](Job&) {});
        if (!moved) return moved;
        count += *moved;
    }
    return count;
}

Result<std::uint64_t> RedisStorage::purge_completed(std::int64_t cutoff) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::uint64_t count = 0;
    std::string cursor = "0";
    do {
        auto r = (*c)->command({"SSCAN", key({"archived", "status", "2"}), cursor, "COUNT", "500"});
        if (!r) return fail(std::move(r).error());
        if (!r->is_array() || r->elements.size() != 2) return fail(QueueError::Redis{"SSCAN: unexpected reply"});
        cursor = r->elements[0].str;
        auto ids = reply_strings(r->elements[1]);
        if (!ids) return fail(std::move(ids).error());
        for (const auto& id : *ids) {
            auto job = load_archived_job(**c, id);
            if (!job) return fail(std::move(job).error());
            if (!*job || !(**job).completed_at || *(**job).completed_at >= cutoff) continue;
            KESTRO_TRY(delete_archived_job(**c, **job, true));
            ++count;
        }
    } while (cursor != "0");
    return count;
}

namespace {

constexpr std::int64_t kPurgeBatch = 500;

// Due for deletion by the window: no own time-to-live, or one that already ran out.
bool window_deletes(const Job& j, std::int64_t now) {
    if (!j.result_ttl_ms) return true;
    if (!j.completed_at) return false;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(*j.completed_at, *j.result_ttl_ms, &sum)) return false;
    return sum < now;
}

}  // namespace

Result<std::uint64_t> RedisStorage::purge_completed_with_ttl(std::optional<std::int64_t> cutoff) {
    const std::int64_t now = now_ms();
    std::uint64_t deleted = 0;
    {  // one backfill step of the expiry index
        auto c = connect();
        if (!c) return fail(std::move(c).error());
        auto done = (*c)->command({"GET", key({"archived", "expiry", "backfilled"})});
        if (!done) return fail(std::move(done).error());
        if (done->is_nil()) {
            auto cur = (*c)->command({"GET", key({"archived", "expiry", "cursor"})});
            if (!cur) return fail(std::move(cur).error());
            const std::string cursor = cur->is_string() ? cur->str : "0";
            auto r = (*c)->command({"ZSCAN", key({"archived", "all"}), cursor, "COUNT", "500"});
            if (!r) return fail(std::move(r).error());
            if (!r->is_array() || r->elements.size() != 2) return fail(QueueError::Redis{"ZSCAN: unexpected reply"});
            auto pairs = reply_strings(r->elements[1]);
            if (!pairs) return fail(std::move(pairs).error());
            for (std::size_t i = 0; i < pairs->size(); i += 2) {
                auto job = load_archived_job(**c, (*pairs)[i]);
                if (!job) return fail(std::move(job).error());
                if (!*job || !(**job).result_ttl_ms || !(**job).completed_at) continue;
                std::int64_t sum = 0;
                if (__builtin_add_overflow(*(**job).completed_at, *(**job).result_ttl_ms, &sum)) continue;
                KESTRO_TRY((*c)->command({"ZADD", key({"archived", "expiry"}), std::to_string(sum), (*pairs)[i]}));
            }
            if (r->elements[0].str == "0") {
                KESTRO_TRY((*c)->command({"SET", key({"archived", "expiry", "backfilled"}), "1"}));
                KESTRO_TRY((*c)->command({"DEL", key({"archived", "expiry", "cursor"})}));
            } else {
                KESTRO_TRY((*c)->command({"SET", key({"archived", "expiry", "cursor"}), r->elements[0].str}));
            }
        }
    }
    {  // jobs whose own time-to-live ran out
        auto c = connect();
        if (!c) return fail(std::move(c).error());
        while (true) {
            auto ids = read_members(**c, {"ZRANGEBYSCORE", key({"archived", "expiry"}), "-inf", "(" + std::to_string(now),
                                          "LIMIT", "0", std::to_string(kPurgeBatch)});
            if (!ids) return fail(std::move(ids).error());
            for (const auto& id : *ids) {
                auto job = load_archived_job(**c, id);
                if (!job) return fail(std::move(job).error());
                if (!*job) {
                    KESTRO_TRY((*c)->command({"ZREM", key({"archived", "expiry"}), id}));
                    continue;
                }
                KESTRO_TRY(delete_archived_job(**c, **job, false));
                ++deleted;
            }
            if (static_cast<std::int64_t>(ids->size()) < kPurgeBatch) break;
        }
    }
    if (cutoff) {  // the retention window
        auto c = connect();
        if (!c) return fail(std::move(c).error());
        std::int64_t skipped = 0;
        while (true) {
            auto ids = read_members(**c, {"ZRANGEBYSCORE", key({"archived", "all"}), "-inf", "(" + std::to_string(*cutoff),
                                          "LIMIT", std::to_string(skipped), std::to_string(kPurgeBatch)});
            if (!ids) return fail(std::move(ids).error());
            for (const auto& id : *ids) {
                auto job = load_archived_job(**c, id);
                if (!job) return fail(std::move(job).error());
                if (!*job) {
                    KESTRO_TRY((*c)->command({"ZREM", key({"archived", "all"}), id}));
                    continue;
                }
                if (!window_deletes(**job, now)) {
                    ++skipped;
                    continue;
                }
                KESTRO_TRY(delete_archived_job(**c, **job, false));
                ++deleted;
            }
            if (static_cast<std::int64_t>(ids->size()) < kPurgeBatch) break;
        }
    }
    return deleted;
}

Result<std::int64_t> count_archived_expired(const RedisStorage& s, std::optional<std::int64_t> cutoff, std::int64_t now) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    std::unordered_set<std::string> expired;
    for (std::int64_t offset = 0;; offset += kPurgeBatch) {
        auto ids = read_members(**c, {"ZRANGEBYSCORE", s.key({"archived", "expiry"}), "-inf", "(" + std::to_string(now),
                                      "LIMIT", std::to_string(offset), std::to_string(kPurgeBatch)});
        if (!ids) return fail(std::move(ids).error());
        expired.insert(ids->begin(), ids->end());
        if (static_cast<std::int64_t>(ids->size()) < kPurgeBatch) break;
    }
    auto count = static_cast<std::int64_t>(expired.size());
    if (!cutoff) return count;
    for (std::int64_t offset = 0;; offset += kPurgeBatch) {
        auto ids = read_members(**c, {"ZRANGEBYSCORE", s.key({"archived", "all"}), "-inf", "(" + std::to_string(*cutoff),
                                      "LIMIT", std::to_string(offset), std::to_string(kPurgeBatch)});
        if (!ids) return fail(std::move(ids).error());
        for (const auto& id : *ids) {
            if (expired.contains(id)) continue;
            auto job = s.load_archived_job(**c, id);
            if (!job) return fail(std::move(job).error());
            if (*job && window_deletes(**job, now)) ++count;
        }
        if (static_cast<std::int64_t>(ids->size()) < kPurgeBatch) break;
    }
    return count;
}

Result<RetentionCounts> RedisStorage::retention_counts(const RetentionCutoffs& cutoffs, std::int64_t now) {
    RetentionCounts out;
    auto take = [](std::int64_t& into, Result<std::int64_t> n) -> Status {
        if (!n) return fail(std::move(n).error());
        into = *n;
        return {};
    };
    // Both run without a cutoff too: entries with a time-to-live of their own expire whatever the window.
    KESTRO_TRY(take(out.archived_jobs, count_archived_expired(*this, cutoffs.archived_jobs, now)));
    KESTRO_TRY(take(out.dead_letter, count_dead_before(*this, cutoffs.dead_letter, now)));
    if (cutoffs.task_logs) KESTRO_TRY(take(out.task_logs, count_task_logs_before(*this, *cutoffs.task_logs)));
    if (cutoffs.task_metrics) KESTRO_TRY(take(out.task_metrics, count_metrics_before(*this, *cutoffs.task_metrics)));
    if (cutoffs.job_errors) KESTRO_TRY(take(out.job_errors, count_job_errors_before(*this, *cutoffs.job_errors)));
    return out;
}

}  // namespace kestro::redis
