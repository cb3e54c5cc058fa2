// Dead letters: listings, deletion, purges, the retention sweep, retry and the auto-retry candidates.
// A dead letter is dlq:{id} (its document) and its member of dlq:all (scored by failed_at); every
// removal takes both, and the dead job's id leaves its subscription's dead backlog with them.
#include <algorithm>

#include "core/storage/job_notes.hpp"
#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {
namespace {

// Serves the dead-letter calls of RedisStorage from the dlq:all index, fetching documents
// separately by id. Listings strip each entry before handing it out; deletion and the purges build
// their commands with add_removal, so index, document and backlog change in the same batch.
// Single-entry writes go through guarded_write in a bounded read-check-write loop, while bulk
// purges send plain pipelines. The retention sweep and its count share one ZSCAN walk and one
// expiry rule. Reads differ in how they treat bad documents: listings fail on an unreadable one,
// whereas the scan and the auto-retry search pass over it.
constexpr std::int64_t kBatch = 500;

// The listing form, as every store returns it: no payload, no kept-aside metadata.
DeadJobEntry listed(DeadJobEntry e) {
    // Works on its own copy of the entry, so callers move theirs in and the stored document keeps
    // its payload for a later retry.
    e.payload.clear();
    e.job_metadata.reset();
    e.shed = false;
    return e;
}

// The removal of dead letter `id`; `entry` is its document when it reads (else the backlog keeps it).
void add_removal(const RedisStorage& s, const std::string& id, const DeadJobEntry* entry, std::vector<Argv>& cmds) {
    // Only appends commands. The caller decides whether they run as a plain pipeline or under
    // guarded_write, and may put other commands in the same list.
    cmds.push_back({"DEL", s.key({"dlq", id})});
    cmds.push_back({"ZREM", s.key({"dlq", "all"}), id});
    // The backlog is keyed by the id of the job that died, not by the dead letter's own id, which
    // is why the document is needed here.
    if (entry != nullptr) subscription_dead_key(s, cmds, entry->notes, entry->original_job_id);
}

// The documents of `ids` in order; missing ones skipped, an unreadable one fails the call.
Result<std::vector<DeadJobEntry>> load_entries(const RedisStorage& s, Connection& c, const std::vector<std::string>& ids) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids) keys.push_back(s.key({"dlq", id}));
    // Because missing documents are dropped, the result can be shorter than `ids` and position i
    // need not belong to ids[i]; callers take the id from the entry itself.
    return load_records<DeadJobEntry>(c, keys);
}

// An unset `ns` matches entries of every namespace, including those that have none. The auto-retry
// search compares differently.
bool ns_matches(const Namespace& ns, const DeadJobEntry& e) { return !ns || e.namespace_ == ns; }

// Every entry in newest-first order that passes `keep`, after `offset` of them, at most `limit`.
template <class Keep>
Result<std::vector<DeadJobEntry>> filtered_page(const RedisStorage& s, std::int64_t limit, std::int64_t offset,
                                                Keep&& keep) {
    std::vector<DeadJobEntry> out;
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    // The filter needs fields that are only in the documents, so the index cannot do the paging.
    // The ids are read whole, but documents are loaded in chunks so that a full page stops the
    // loading early.
    auto ids = read_members(**c, {"ZREVRANGE", s.key({"dlq", "all"}), "0", "-1"});
    if (!ids) return fail(std::move(ids).error());
    // A negative offset counts as 0 here, and the skip test below is then false from the start, so
    // the page begins at the first match.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0) + limit);
    std::int64_t skipped = 0;
    for (std::size_t i = 0; i < ids->size() && out.size() < static_cast<std::size_t>(limit); i += kBatch) {
        // The end is clamped for the last chunk: with 1200 ids the chunks are 0-499, 500-999 and
        // 1000-1199.
        std::vector<std::string> chunk(ids->begin() + static_cast<std::ptrdiff_t>(i),
                                       ids->begin() + static_cast<std::ptrdiff_t>(std::min(ids->size(), i + kBatch)));
        auto entries = load_entries(s, **c, chunk);
        if (!entries) return fail(std::move(entries).error());
        for (auto& e : *entries) {
            if (!keep(e)) continue;
            // Only entries that passed `keep` use up the offset, so it counts matches and not
            // index positions.
            if (skipped < offset) {
                ++skipped;
                continue;
            }
            out.push_back(listed(std::move(e)));
            // With offset 20 and limit 10, `wanted` is 30: the thirtieth match brings `out` to 10
            // with 20 skipped and ends this chunk, and the outer condition then stops further
            // loads.
            if (out.size() + static_cast<std::size_t>(skipped) >= wanted) break;
        }
    }
    return out;
}

// The retention rule: an entry with its own time-to-live expires at failed_at + ttl (never when the
// sum overflows), whatever the cutoff; any other expires only strictly before a given cutoff.
bool expired(const DeadJobEntry& e, std::optional<std::int64_t> cutoff, std::int64_t now) {
    // The entry's own time-to-live is inclusive where the cutoff is strict: failed_at 1000 with a
    // ttl of 500 gives 1500 and is expired at now = 1500, while an entry without a ttl that failed
    // at 1500 survives a cutoff of 1500.
    if (e.result_ttl_ms) {
        std::int64_t until = 0;
        if (__builtin_add_overflow(e.failed_at, *e.result_ttl_ms, &until)) return false;
        return until <= now;
    }
    return cutoff && e.failed_at < *cutoff;
}

// Walks dlq:all with ZSCAN, calling `visit` with each step's readable entries (missing and
// unreadable documents skipped).
template <class Visit>
Status scan_entries(const RedisStorage& s, Connection& c, Visit&& visit) {
    // ZSCAN starts at cursor "0" and has finished only when the server returns "0" again. A step
    // with no members does not mean the end, hence the test on the cursor and not on the entries.
    std::string cursor = "0";
    do {
        // COUNT is a hint, so a step may bring more or fewer members than kBatch. ZSCAN tolerates
        // changes during the walk: a member present from start to end is still returned, which
        // lets `visit` delete what it is shown.
        auto r = c.command({"ZSCAN", s.key({"dlq", "all"}), cursor, "COUNT", std::to_string(kBatch)});
        if (!r) return fail(std::move(r).error());
        if (!r->is_array() || r->elements.size() != 2 || !r->elements[0].is_string())
            return fail(QueueError::Redis{"ZSCAN: unexpected reply"});
        cursor = r->elements[0].str;
        auto pairs = reply_strings(r->elements[1]);
        if (!pairs) return fail(std::move(pairs).error());
        std::vector<std::string> keys;
        // The reply alternates member and score; the step of 2 takes the members and leaves the
        // scores.
        for (std::size_t i = 0; i < pairs->size(); i += 2) keys.push_back(s.key({"dlq", (*pairs)[i]}));
        auto docs = get_many(c, keys);
        if (!docs) return fail(std::move(docs).error());
        std::vector<DeadJobEntry> entries;
        for (auto& doc : *docs)
            if (doc)
                if (auto e = DeadJobEntry::from_json(*doc)) entries.push_back(std::move(*e));
        // An error from `visit` ends the walk at once; whatever earlier steps wrote stays written.
        KESTRO_TRY(visit(entries));
    } while (cursor != "0");
    return {};
}

}  // namespace

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(std::int64_t limit, std::int64_t offset,
                                                             const Namespace& ns) {
    if (limit <= 0) return std::vector<DeadJobEntry>{};
    // A namespace filter has to look into the documents, so it takes the slower path. Without one,
    // the index alone can apply offset and limit.
    if (ns) return filtered_page(*this, limit, offset, [&](const DeadJobEntry& e) { return ns_matches(ns, e); });
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // Offset and limit count index members here, so an id whose document is gone still takes up a
    // place and the page can come back shorter than `limit`.
    auto ids = read_members(**c, {"ZREVRANGEBYSCORE", key({"dlq", "all"}), "+inf", "-inf", "LIMIT",
                                  std::to_string(std::max<std::int64_t>(offset, 0)), std::to_string(limit)});
    if (!ids) return fail(std::move(ids).error());
    auto entries = load_entries(*this, **c, *ids);
    if (!entries) return fail(std::move(entries).error());
    for (auto& e : *entries) e = listed(std::move(e));
    return entries;
}

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(const std::string& task_name, std::int64_t limit,
                                                                     std::int64_t offset, const Namespace& ns) {
    if (limit <= 0) return std::vector<DeadJobEntry>{};
    return filtered_page(*this, limit, offset,
                         [&](const DeadJobEntry& e) { return e.task_name == task_name && ns_matches(ns, e); });
}

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(std::int64_t limit,
                                                                   const std::optional<KeysetCursor>& cursor,
                                                                   const Namespace& ns) {
    std::vector<DeadJobEntry> out;
    if (limit <= 0) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::optional<KeysetCursor> at = cursor;
    // Pages go on until the listing is full or the set is exhausted, so entries of other namespaces
    // and ids whose documents are gone never shorten a page that has more behind it.
    for (;;) {
        // Each page asks for `limit` ids however many entries are still needed. With limit 10 and
        // 3 of the first 10 ids in another namespace, 7 are kept, and the next page is left as
        // soon as its third match fills the listing.
        auto page = zset_page_after(**c, key({"dlq", "all"}), at, limit);
        if (!page) return fail(std::move(page).error());
        if (page->empty()) return out;
        std::vector<std::string> keys;
        for (const auto& id : *page) keys.push_back(key({"dlq", id}));
        auto docs = get_many(**c, keys);
        if (!docs) return fail(std::move(docs).error());
        for (std::size_t i = 0; i < page->size(); ++i) {
            // A missing document is skipped, but one that does not parse fails the whole call.
            if (!(*docs)[i]) continue;
            auto e = DeadJobEntry::from_json(*(*docs)[i]);
            if (!e) return fail(std::move(e).error());
            if (!ns_matches(ns, *e)) continue;
            out.push_back(listed(std::move(*e)));
            if (static_cast<std::int64_t>(out.size()) == limit) return out;
        }
        if (static_cast<std::int64_t>(page->size()) < limit) return out;
        // The page carries only ids, while the cursor needs score and id together: the id
        // separates entries that failed in the same millisecond.
        auto score = (*c)->command({"ZSCORE", key({"dlq", "all"}), page->back()});
        if (!score) return fail(std::move(score).error());
        if (score->is_nil()) return out;
        auto ms = parse_decimal<double>(score->str);
        if (!ms) return fail(QueueError::Redis{"ZSCORE: unexpected reply"});
        at = KeysetCursor{static_cast<std::int64_t>(*ms), page->back()};
    }
}

Result<bool> RedisStorage::delete_dead(const std::string& dead_id, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    for (int i = 0; i < kCasAttempts; ++i) {
        // Read afresh on each attempt, because guarded_write needs the exact text it must still
        // find. If another caller removed the entry meanwhile, the next read is nil and the answer
        // is false.
        auto doc = (*c)->command({"GET", key({"dlq", dead_id})});
        if (!doc) return fail(std::move(doc).error());
        if (doc->is_nil()) return false;
        auto e = DeadJobEntry::from_json(doc->str);
        if (!e) return fail(std::move(e).error());
        // An entry of another namespace gets the same answer as a missing one.
        if (!ns_matches(ns, *e)) return false;
        std::vector<Argv> cmds;
        add_removal(*this, dead_id, &*e, cmds);
        // Removed only while it is still the entry read: two deletions never both report it.
        auto done = guarded_write(**c, key({"dlq", dead_id}), doc->str, cmds);
        if (!done) return fail(std::move(done).error());
        if (*done) return true;
    }
    return fail(QueueError::Redis{fmt::format("delete_dead: dead letter {} kept changing", dead_id)});
}

Result<std::uint64_t> RedisStorage::purge_dead(std::int64_t cutoff, const Namespace&) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::uint64_t total = 0;
    for (;;) {
        // Each round reads from offset 0 again, because the previous round took its members out of
        // the index. 1200 matches go as 500, 500 and 200; exactly 1000 need a third, empty read to
        // finish.
        auto ids = read_members(**c, {"ZRANGEBYSCORE", key({"dlq", "all"}), "-inf", score_text(cutoff), "LIMIT", "0",
                                      std::to_string(kBatch)});
        if (!ids) return fail(std::move(ids).error());
        if (ids->empty()) return total;
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(key({"dlq", id}));
        auto docs = get_many(**c, keys);
        if (!docs) return fail(std::move(docs).error());
        std::vector<Argv> cmds;
        for (std::size_t i = 0; i < ids->size(); ++i) {
            std::optional<DeadJobEntry> e;
            if ((*docs)[i])
                if (auto read = DeadJobEntry::from_json(*(*docs)[i])) e = std::move(*read);
            // Queued even when the document is missing or unreadable. If such an id stayed in
            // dlq:all, the next round would read it again and a full batch of them would keep the
            // loop from ending.
            add_removal(*this, (*ids)[i], e ? &*e : nullptr, cmds);
        }
        KESTRO_TRY((*c)->pipeline(cmds));
        // Counts index members removed, including those whose document was already gone.
        total += ids->size();
        if (static_cast<std::int64_t>(ids->size()) < kBatch) return total;
    }
}

Result<std::uint64_t> RedisStorage::purge_dead_by_task(const std::string& task_name, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = read_members(**c, {"ZREVRANGE", key({"dlq", "all"}), "0", "-1"});
    if (!ids) return fail(std::move(ids).error());
    // Everything is read and decoded before the first removal, so an unreadable document fails the
    // call with nothing deleted.
    auto entries = load_entries(*this, **c, *ids);
    if (!entries) return fail(std::move(entries).error());
    std::vector<Argv> cmds;
    std::uint64_t n = 0;
    for (const auto& e : *entries) {
        if (e.task_name != task_name || !ns_matches(ns, e)) continue;
        // Uses the entry's own id, since skipped documents break the match between positions in
        // `entries` and `ids`.
        add_removal(*this, e.id, &e, cmds);
        ++n;
    }
    if (n > 0) KESTRO_TRY((*c)->pipeline(cmds));
    return n;
}

Result<std::uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<std::int64_t> cutoff) {
    // Taken once, so a long sweep judges every entry against the same moment.
    const std::int64_t now = now_ms();
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::uint64_t total = 0;
    KESTRO_TRY(scan_entries(*this, **c, [&](const std::vector<DeadJobEntry>& entries) -> Status {
        std::vector<Argv> cmds;
        std::uint64_t n = 0;
        for (const auto& e : entries) {
            // With no cutoff, only entries that carry their own time-to-live can qualify.
            if (!expired(e, cutoff, now)) continue;
            add_removal(*this, e.id, &e, cmds);
            ++n;
        }
        if (n == 0) return {};
        // Removals go out once per scan step, so a failure later in the sweep leaves the earlier
        // ones done although the call returns an error.
        KESTRO_TRY((*c)->pipeline(cmds));
        total += n;
        return {};
    }));
    return total;
}

Result<std::int64_t> count_dead_before(const RedisStorage& s, std::optional<std::int64_t> cutoff, std::int64_t now) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    std::int64_t count = 0;
    KESTRO_TRY(scan_entries(s, **c, [&](const std::vector<DeadJobEntry>& entries) -> Status {
        // Applies the same `expired` rule as the sweep but writes nothing; `now` comes from the
        // caller.
        count += std::ranges::count_if(entries, [&](const DeadJobEntry& e) { return expired(e, cutoff, now); });
        return {};
    }));
    return count;
}

Result<std::string> RedisStorage::retry_dead(const std::string& dead_id, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    for (int i = 0; i < kCasAttempts; ++i) {
        auto doc = (*c)->command({"GET", key({"dlq", dead_id})});
        if (!doc) return fail(std::move(doc).error());
        if (doc->is_nil()) return fail(QueueError::JobNotFound{dead_id});
        auto e = DeadJobEntry::from_json(doc->str);
        if (!e) return fail(std::move(e).error());
        // Another namespace's entry is reported as not found, so the error does not reveal that
        // the id exists.
        if (!ns_matches(ns, *e)) return fail(QueueError::JobNotFound{dead_id});
        // Rebuilt on each attempt from the text just read, so the job that is stored matches the
        // version of the dead letter that guarded_write checks.
        NewJob request;
        request.queue = e->queue;
        request.task_name = e->task_name;
        request.payload = e->payload;
        request.priority = e->priority;
        request.max_retries = e->max_retries;
        request.timeout_ms = e->timeout_ms;
        request.result_ttl_ms = e->result_ttl_ms;
        request.namespace_ = e->namespace_;
        request.notes = e->notes;
        request.metadata = dlq_retried_metadata(*e);
        // The retry is scheduled for the present moment, with no backoff delay.
        request.scheduled_at = now_ms();
        Job job = Job::from_new(std::move(request));
        auto json = job.to_json();
        if (!json) return fail(std::move(json).error());
        // The new job and the removal of the dead letter land together, and only while the dead letter
        // is still there: two retries of one dead letter never store two jobs.
        std::vector<Argv> cmds;
        add_enqueue_commands(*this, job, std::move(*json), {}, cmds);
        add_removal(*this, dead_id, &*e, cmds);
        auto done = guarded_write(**c, key({"dlq", dead_id}), doc->str, cmds);
        if (!done) return fail(std::move(done).error());
        if (*done) return job.id;
    }
    return fail(QueueError::Redis{fmt::format("retry_dead: dead letter {} kept changing", dead_id)});
}

Result<std::vector<DeadJobEntry>> RedisStorage::dlq_auto_retry_candidates(std::int64_t cutoff, std::int32_t ceiling,
                                                                          const Namespace& ns,
                                                                          const std::vector<std::string>& queues,
                                                                          std::int64_t limit) {
    std::vector<DeadJobEntry> out;
    if (limit <= 0 || queues.empty() || ceiling <= 0) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The letters dead since before the cutoff lead the index: they are read by rank, a batch per round
    // trip (each O(log n) plus the batch), not in one call over however many there are.
    const std::string index = key({"dlq", "all"});
    auto counted = (*c)->command({"ZCOUNT", index, "-inf", score_text(cutoff)});
    if (!counted) return fail(std::move(counted).error());
    auto due = reply_integer(*counted);
    if (!due) return fail(std::move(due).error());
    for (std::int64_t from = 0; from < *due && static_cast<std::int64_t>(out.size()) < limit; from += kBatch) {
        // ZRANGE bounds are inclusive, hence the -1: with 1200 due entries the ranges are 0-499,
        // 500-999 and 1000-1199, oldest first.
        const std::int64_t to = std::min(*due, from + kBatch) - 1;
        auto ids = read_members(**c, {"ZRANGE", index, std::to_string(from), std::to_string(to)});
        if (!ids) return fail(std::move(ids).error());
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(key({"dlq", id}));
        auto docs = get_many(**c, keys);
        if (!docs) return fail(std::move(docs).error());
        for (auto& doc : *docs) {
            if (!doc) continue;
            auto e = DeadJobEntry::from_json(*doc);
            // Unlike ns_matches, an unset `ns` selects only entries without a namespace. With a
            // ceiling of 3, entries with a retry count of 0 to 2 pass. `shed` must be tested
            // before listed() clears it.
            if (!e || e->shed || e->dlq_retry_count >= ceiling || e->namespace_ != ns) continue;
            if (std::find(queues.begin(), queues.end(), e->queue) == queues.end()) continue;
            out.push_back(listed(std::move(*e)));
            // Leaves only the inner loop; the outer condition sees the full list and stops the
            // reading.
            if (static_cast<std::int64_t>(out.size()) == limit) break;
        }
    }
    return out;
}

}  // namespace kestro::redis
