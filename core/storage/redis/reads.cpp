// Lookups, listings and statistics. Listings gather ids from an index, read each document, then
// filter, sort and page in memory.
#include <algorithm>
#include <map>
#include <set>

#include "core/storage/live_and_archived.hpp"
#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/json_writer.hpp"

namespace kestro::redis {
namespace {

// One GET per id; ids whose document is gone are skipped.
Result<std::vector<Job>> load_jobs(const RedisStorage& s, Connection& c, const std::vector<std::string>& ids,
                                   bool archived) {
    // The ids come from an earlier command, so a document can vanish before its GET. The result
    // may thus be shorter than ids but keeps their order; a read error, unlike a gap, drops
    // everything loaded so far.
    std::vector<Job> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        auto job = archived ? s.load_archived_job(c, id) : s.load_live_job(c, id);
        if (!job) return fail(std::move(job).error());
        if (*job) out.push_back(std::move(**job));
    }
    return out;
}

// Loads every candidate job for a listing. With a status only that status's set is read, in the
// live or the archived family as is_finished decides; without one both whole indexes are read. The
// cost grows with the index, not with the page the caller wants.
Result<std::vector<Job>> gather(const RedisStorage& s, Connection& c, std::optional<JobStatus> status) {
    if (status) {
        const bool live = !is_finished(*status);
        auto ids = read_members(c, {"SMEMBERS", s.key({live ? "jobs" : "archived", "status", status_code_text(*status)})});
        if (!ids) return fail(std::move(ids).error());
        return load_jobs(s, c, *ids, !live);
    }
    auto live_ids = read_members(c, {"ZRANGE", s.key({"jobs", "all"}), "0", "-1"});
    if (!live_ids) return fail(std::move(live_ids).error());
    auto jobs = load_jobs(s, c, *live_ids, false);
    if (!jobs) return jobs;
    // Read after the live jobs on purpose: a job archived in the meantime can still be found here,
    // while the opposite order could miss it in both places.
    auto archived_ids = read_members(c, {"ZRANGE", s.key({"archived", "all"}), "0", "-1"});
    if (!archived_ids) return fail(std::move(archived_ids).error());
    auto archived = load_jobs(s, c, *archived_ids, true);
    if (!archived) return archived;
    return live_and_archived(std::move(*jobs), std::move(*archived));
}

// The conditions of one listing, tested by keep. The pointers borrow the caller's arguments, so a
// Filters must not outlive the call that built it. A null pointer means the listing offers no such
// filter, a pointer to an empty optional means the caller left it open; either way nothing is
// refused.
struct Filters {
    // Re-checked on the loaded job: a job's status can change between the read of its status set
    // and the read of its document.
    std::optional<JobStatus> status;
    const std::optional<std::string>* queue = nullptr;
    const std::optional<std::string>* task_name = nullptr;
    const std::optional<std::string>* metadata_like = nullptr;
    const std::optional<std::string>* error_like = nullptr;
    std::optional<std::int64_t> created_after;
    std::optional<std::int64_t> created_before;
    const Namespace* ns = nullptr;
};

// A plain, case-sensitive substring test without wildcards. With no needle everything passes, even
// a job that has no text; with a needle, even an empty one, a job without text fails.
bool contains(const std::optional<std::string>& text, const std::optional<std::string>* needle) {
    if (needle == nullptr || !*needle) return true;
    return text && text->find(**needle) != std::string::npos;
}

bool keep(const Job& j, const Filters& f) {
    if (f.status && j.status != *f.status) return false;
    if (f.queue && *f.queue && j.queue != **f.queue) return false;
    if (f.task_name && *f.task_name && j.task_name != **f.task_name) return false;
    if (!contains(j.metadata, f.metadata_like) || !contains(j.error, f.error_like)) return false;
    // Both time bounds are inclusive: with created_after at 100, a job created at 100 stays and
    // one created at 99 goes.
    if (f.created_after && j.created_at < *f.created_after) return false;
    if (f.created_before && j.created_at > *f.created_before) return false;
    if (f.ns && *f.ns && j.namespace_ != *f.ns) return false;
    return true;
}

// The part shared by the four job listings: connect, gather by status, erase what keep refuses.
// The result is still unsorted, because offset pages and cursor pages each apply their own order.
// The caller passes the status twice, once to choose the index and once inside the filters.
Result<std::vector<Job>> gather_filtered(const RedisStorage& s, std::optional<JobStatus> status, const Filters& f) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    auto jobs = gather(s, **c, status);
    if (!jobs) return jobs;
    std::erase_if(*jobs, [&](const Job& j) { return !keep(j, f); });
    return jobs;
}

// Newest first. Only created_at is compared, so the stable sort leaves jobs of the same time in
// the order in which they were gathered.
std::vector<Job> page_by_offset(std::vector<Job> jobs, std::int64_t limit, std::int64_t offset) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
    const auto n = static_cast<std::int64_t>(jobs.size());
    // Clamping keeps both iterators inside the vector. With 10 jobs, offset 8 and limit 5, start
    // is 8 and end is min(10, 13) = 10, so two jobs come back; an offset of 12 gives start 10 and
    // an empty page.
    const std::int64_t start = std::clamp<std::int64_t>(offset, 0, n);
    const std::int64_t end = std::min(n, start + std::max<std::int64_t>(limit, 0));
    return std::vector<Job>(std::make_move_iterator(jobs.begin() + start), std::make_move_iterator(jobs.begin() + end));
}

}  // namespace

// Sorts newest first with the id as tie-breaker, then returns up to limit jobs that come strictly
// after the cursor. The id makes the order total, which a cursor needs to resume exactly between
// jobs created at the same time.
std::vector<Job> redis_sort_jobs_desc(std::vector<Job> jobs, const std::optional<KeysetCursor>& cursor,
                                      std::int64_t limit) {
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
    });
    std::vector<Job> out;
    // Has to come before the loop: the size is compared only after a push, so a limit of 0 would
    // never match and all the jobs would be returned.
    if (limit <= 0) return out;
    for (auto& j : jobs) {
        // With a cursor of (100, "m"), the jobs (100, "k") and (99, "z") are kept, while (100,
        // "m") itself and (101, "a") are passed over.
        if (cursor && !(j.created_at < cursor->sort_value || (j.created_at == cursor->sort_value && j.id < cursor->id)))
            continue;
        out.push_back(std::move(j));
        if (static_cast<std::int64_t>(out.size()) == limit) break;
    }
    return out;
}

// Tries the live document first and the archived one only when that is missing, so a job archived
// between the two reads is still found.
Result<std::optional<Job>> RedisStorage::get_job(const std::string& job_id, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto job = load_live_job(**c, job_id);
    if (!job) return job;
    if (!*job) {
        job = load_archived_job(**c, job_id);
        if (!job) return job;
    }
    // A job of another namespace is reported as absent, not as an error, so the caller cannot tell
    // it from an unknown id. Without a namespace the job is returned whatever its own is.
    if (*job && ns && (**job).namespace_ != ns) return std::optional<Job>{};
    return job;
}

Result<std::vector<Job>> RedisStorage::list_jobs(std::optional<JobStatus> status, const std::optional<std::string>& queue,
                                                 const std::optional<std::string>& task_name, std::int64_t limit,
                                                 std::int64_t offset, const Namespace& ns) {
    // The filters not named here keep their defaults, so metadata, error text and creation time
    // are not tested.
    auto jobs = gather_filtered(*this, status, {.status = status, .queue = &queue, .task_name = &task_name, .ns = &ns});
    if (!jobs) return jobs;
    return page_by_offset(std::move(*jobs), limit, offset);
}

// The cursor names the last job already seen, so newer jobs arriving between two calls do not
// shift the next page, as they would with an offset.
Result<std::vector<Job>> RedisStorage::list_jobs_after(std::optional<JobStatus> status,
                                                       const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, std::int64_t limit,
                                                       const std::optional<KeysetCursor>& after, const Namespace& ns) {
    auto jobs = gather_filtered(*this, status, {.status = status, .queue = &queue, .task_name = &task_name, .ns = &ns});
    if (!jobs) return jobs;
    return redis_sort_jobs_desc(std::move(*jobs), after, limit);
}

Result<std::vector<Job>> RedisStorage::list_jobs_filtered(
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    std::int64_t offset, const Namespace& ns) {
    // The filters are given by position, so this list must follow the member order of Filters;
    // swapping two members of the same type there would still compile.
    auto jobs = gather_filtered(*this, status,
                                {status, &queue, &task_name, &metadata_like, &error_like, created_after, created_before, &ns});
    if (!jobs) return jobs;
    return page_by_offset(std::move(*jobs), limit, offset);
}

Result<std::vector<Job>> RedisStorage::list_jobs_filtered_after(
    std::optional<JobStatus> status, const std::optional<std::string>& queue, const std::optional<std::string>& task_name,
    const std::optional<std::string>& metadata_like, const std::optional<std::string>& error_like,
    std::optional<std::int64_t> created_after, std::optional<std::int64_t> created_before, std::int64_t limit,
    const std::optional<KeysetCursor>& after, const Namespace& ns) {
    auto jobs = gather_filtered(*this, status,
                                {status, &queue, &task_name, &metadata_like, &error_like, created_after, created_before, &ns});
    if (!jobs) return jobs;
    return redis_sort_jobs_desc(std::move(*jobs), after, limit);
}

// ---- the archive --------------------------------------------------------------------------------

namespace {

// Clears the loaded copy only; the stored document keeps its payload and result, and get_job still
// returns them.
void strip_for_listing(Job& j) {
    j.payload.clear();
    j.result.reset();
}

}  // namespace

// One page of members in descending order of score, then of member, starting just after the
// cursor. The normal path continues from the cursor's rank; when its member has left the set, the
// position is rebuilt from the score and id. The callers pass a positive limit, and the resize
// below depends on that.
Result<std::vector<std::string>> zset_page_after(Connection& c, const std::string& key,
                                                 const std::optional<KeysetCursor>& cursor, std::int64_t limit) {
    const std::string l = std::to_string(limit);
    if (!cursor) return read_members(c, {"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0", l});
    auto rank = c.command({"ZREVRANK", key, cursor->id});
    if (!rank) return fail(std::move(rank).error());
    // Ranks are zero-based and both ends are inclusive: a cursor at rank 4 with limit 3 reads
    // ranks 5 to 7.
    if (rank->type == Reply::Type::Integer)
        return read_members(c, {"ZREVRANGE", key, std::to_string(rank->integer + 1), std::to_string(rank->integer + limit)});
    // The cursor's member is gone, so the page first takes the members that share its score and
    // sort below its id. Redis orders equal scores by member, ascending here, hence the reverse
    // walk: from a, b and d with cursor id "c", it takes b, then a.
    const std::string s = std::to_string(cursor->sort_value);
    auto same = read_members(c, {"ZRANGEBYSCORE", key, s, s});
    if (!same) return same;
    std::vector<std::string> out;
    for (auto it = same->rbegin(); it != same->rend(); ++it)
        if (*it < cursor->id) out.push_back(*it);
    if (static_cast<std::int64_t>(out.size()) >= limit) {
        out.resize(static_cast<std::size_t>(limit));
        return out;
    }
    // The "(" makes the bound exclusive, so members with the cursor's own score, dealt with above,
    // are not repeated. Only the remainder is asked for: with limit 3 and two already taken, one.
    auto rest = read_members(c, {"ZREVRANGEBYSCORE", key, "(" + s, "-inf", "LIMIT", "0",
                                 std::to_string(limit - static_cast<std::int64_t>(out.size()))});
    if (!rest) return rest;
    out.insert(out.end(), rest->begin(), rest->end());
    return out;
}

// Without a namespace Redis does the paging by itself. With one, the index cannot tell which jobs
// match, so documents are read from the newest on until the offset and the page are both covered.
Result<std::vector<Job>> RedisStorage::list_archived(std::int64_t limit, std::int64_t offset, const Namespace& ns) {
    std::vector<Job> out;
    // The loop below checks the size only after adding a job, so with limit 0 and offset 0 it
    // would return one job instead of none.
    if (ns && limit <= 0) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t off = std::max<std::int64_t>(offset, 0);
    // Redis takes a negative LIMIT count as no limit, so a negative value is turned into 0, which
    // yields an empty page.
    const std::int64_t lim = std::max<std::int64_t>(limit, 0);
    if (!ns) {
        auto ids = read_members(**c, {"ZREVRANGEBYSCORE", key({"archived", "all"}), "+inf", "-inf", "LIMIT",
                                      std::to_string(off), std::to_string(lim)});
        if (!ids) return fail(std::move(ids).error());
        auto jobs = load_jobs(*this, **c, *ids, true);
        if (!jobs) return jobs;
        for (auto& j : *jobs) strip_for_listing(j);
        return jobs;
    }
    auto ids = read_members(**c, {"ZREVRANGE", key({"archived", "all"}), "0", "-1"});
    if (!ids) return fail(std::move(ids).error());
    for (const auto& id : *ids) {
        auto job = load_archived_job(**c, id);
        if (!job) return fail(std::move(job).error());
        if (!*job || (**job).namespace_ != ns) continue;
        strip_for_listing(**job);
        out.push_back(std::move(**job));
        // The offset counts matching jobs only. For offset 2 and limit 3 the walk stops at the
        // fifth match, and the first two are erased afterwards.
        if (static_cast<std::int64_t>(out.size()) >= off + lim) break;
    }
    // When fewer jobs match than the offset skips, the min erases just those and leaves an empty
    // page.
    out.erase(out.begin(), out.begin() + std::min<std::int64_t>(off, static_cast<std::int64_t>(out.size())));
    return out;
}

// Pages through the archive by cursor. Without a namespace a single index page is read, and
// missing documents make it shorter. With one, further index pages follow until limit jobs match
// or the index ends, so a rare namespace can cost many reads.
Result<std::vector<Job>> RedisStorage::list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& after,
                                                           const Namespace& ns) {
    std::vector<Job> out;
    if (limit <= 0) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string index = key({"archived", "all"});
    std::optional<KeysetCursor> cursor = after;
    while (true) {
        auto page = zset_page_after(**c, index, cursor, limit);
        if (!page) return fail(std::move(page).error());
        if (page->empty()) return out;
        std::optional<KeysetCursor> reached;
        for (const auto& id : *page) {
            auto job = load_archived_job(**c, id);
            if (!job) return fail(std::move(job).error());
            if (!*job) continue;
            // Set before the namespace test, so that jobs of other namespaces move the cursor on
            // too; otherwise a page without a match would be read again and again.
            reached = KeysetCursor{(**job).completed_at.value_or((**job).created_at), (**job).id};
            if (ns && (**job).namespace_ != ns) continue;
            strip_for_listing(**job);
            out.push_back(std::move(**job));
            if (static_cast<std::int64_t>(out.size()) == limit) return out;
        }
        if (!ns) return out;
        // No document of this page could be read, so there is no job to build a cursor from. The
        // score of the page's last member is taken from the index instead; if that member has gone
        // as well, the walk ends with what it has.
        if (!reached) {
            auto score = (*c)->command({"ZSCORE", index, page->back()});
            if (!score) return fail(std::move(score).error());
            if (score->is_nil()) return out;
            // ZSCORE answers with text in floating-point form, possibly with an exponent, hence
            // stod and then the cast to an integer.
            reached = KeysetCursor{static_cast<std::int64_t>(std::stod(score->str)), page->back()};
        }
        // Fewer ids than asked for means that the index is exhausted, which saves one more round
        // trip for an empty page.
        if (static_cast<std::int64_t>(page->size()) < limit) return out;
        cursor = reached;
    }
}

// ---- statistics ---------------------------------------------------------------------------------

namespace {

// The ids of the jobs each command answers (SMEMBERS or SINTER of an index and a status set), with
// whether they are archived: one group each of the counts below.
struct CountGroup {
    // A complete Redis command, name included, whose reply must be an array of job ids.
    Argv ids;
    bool archived = false;
};

// Per group, the number of its jobs in namespace `ns`. The namespace of each job is read from the end
// of its document (namespace_flags.lua), never its payload or result; the few documents whose end
// does not tell are read without their payloads and decoded. The indexes give status and queue.
Result<std::vector<std::int64_t>> count_in_namespace(const RedisStorage& s, Connection& c,
                                                     const std::vector<CountGroup>& groups, const std::string& ns) {
    // Redis serves no other client while a script runs, so the keys are split up to keep each run
    // short: 1,200 keys make runs of 500, 500 and 200.
    constexpr std::size_t kChunk = 500;
    std::vector<Argv> cmds;
    for (const auto& g : groups) cmds.push_back(g.ids);
    auto replies = c.pipeline(cmds);
    if (!replies) return fail(std::move(replies).error());
    if (replies->size() != groups.size()) return fail(QueueError::Redis{"namespace counts: unexpected reply"});
    std::vector<std::string> keys;
    // Runs parallel to keys: group_of[i] is the group that keys[i] counts for. This lets keys of
    // several groups share one chunk.
    std::vector<std::size_t> group_of;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto ids = reply_strings((*replies)[g]);
        if (!ids) return fail(std::move(ids).error());
        for (const auto& id : *ids) {
            keys.push_back(s.key({groups[g].archived ? "archived" : "job", id}));
            group_of.push_back(g);
        }
    }
    // The script gets the namespace twice, as plain text and as the JSON text it has inside a
    // document, with its quotes and escapes.
    auto written = json::dump(json::Ordered(ns));
    if (!written) return fail(std::move(written).error());
    std::vector<std::int64_t> counts(groups.size(), 0);
    std::vector<std::string> unsure;
    std::vector<std::size_t> unsure_group;
    for (std::size_t from = 0; from < keys.size(); from += kChunk) {
        const std::size_t end = std::min(keys.size(), from + kChunk);
        const Argv chunk(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(end));
        auto r = c.run(script("namespace_flags"), chunk, {ns, *written});
        if (!r) return fail(std::move(r).error());
        if (!r->is_string() || r->str.size() != chunk.size())
            return fail(QueueError::Redis{"namespace_flags: unexpected reply"});
        // The reply holds one character per key, in the order of the chunk. A '1' is counted now,
        // a '?' is put aside to be decoded, and anything else does not count. from + k turns the
        // place in the chunk back into the place in group_of.
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            if (r->str[k] == '1') {
                ++counts[group_of[from + k]];
            } else if (r->str[k] == '?') {
                unsure.push_back(chunk[k]);
                unsure_group.push_back(group_of[from + k]);
            }
        }
    }
    if (unsure.empty()) return counts;
    auto docs = get_jobs_without_payload(c, unsure);
    if (!docs) return fail(std::move(docs).error());
    for (std::size_t k = 0; k < docs->size(); ++k) {
        // The document disappeared after its id was read, so it adds to no count. Results are
        // matched to unsure_group by position.
        if (!(*docs)[k]) continue;
        auto job = Job::from_json(*(*docs)[k]);
        if (!job) return fail(std::move(job).error());
        if (job->namespace_ == ns) ++counts[unsure_group[k]];
    }
    return counts;
}

// The six status groups of a namespace's counts (live Pending and Running, the archived ends), within
// the queue's indexes when one is given.
std::vector<CountGroup> status_groups(const RedisStorage& s, const std::optional<std::string>& queue) {
    std::vector<CountGroup> out;
    // Codes 0 and 1 are live, 2 to 5 archived. The groups must stay in code order, because
    // stats_of reads the counts by position.
    for (int code = 0; code < 6; ++code) {
        const bool archived = code >= 2;
        const std::string family = archived ? "archived" : "jobs";
        const std::string status = s.key({family, "status", std::to_string(code)});
        if (queue)
            out.push_back({{"SINTER", s.key({family, "by_queue", *queue}), status}, archived});
        else
            out.push_back({{"SMEMBERS", status}, archived});
    }
    return out;
}

// Sends the commands in one pipeline and returns their integers in the same order. A single failed
// command or non-integer reply fails the whole call, so a returned list is complete.
Result<std::vector<std::int64_t>> integers(Connection& c, const std::vector<Argv>& cmds) {
    auto replies = c.pipeline(cmds);
    if (!replies) return fail(std::move(replies).error());
    std::vector<std::int64_t> out;
    for (const auto& r : *replies) {
        auto n = reply_integer(r);
        if (!n) return fail(std::move(n).error());
        out.push_back(*n);
    }
    return out;
}

// Expects at least six counts, indexed by status code; nothing here checks the size.
QueueStats stats_of(const std::vector<std::int64_t>& n) { return QueueStats{n[0], n[1], n[2], n[3], n[4], n[5]}; }

// The running jobs among one index set (a task's, a queue's), of the namespace where one is given: counted
// at every dispatch under a cap, so in a namespace each is read by its document's end only.
Result<std::int64_t> count_running_in(const RedisStorage& s, Connection& c, const std::string& index,
                                      const Namespace& ns) {
    const std::string running = s.key({"jobs", "status", "1"});
    if (!ns) {
        // SINTERCARD returns just the size of the intersection, so no ids travel back; the "2" is
        // the number of keys that follow.
        auto r = c.command({"SINTERCARD", "2", index, running});
        if (!r) return fail(std::move(r).error());
        return reply_integer(*r);
    }
    auto n = count_in_namespace(s, c, {{{"SINTER", index, running}, false}}, *ns);
    if (!n) return fail(std::move(n).error());
    // One group went in, so exactly one count comes back and front() is valid.
    return n->front();
}

// Intersects the queue's index with each status set, in code order as stats_of needs. A queue
// without jobs gives six zeros, since Redis treats a missing set as empty.
Result<QueueStats> count_queue_statuses(const RedisStorage& s, Connection& c, const std::string& queue) {
    const std::string live = s.key({"jobs", "by_queue", queue});
    const std::string archived = s.key({"archived", "by_queue", queue});
    std::vector<Argv> cmds;
    for (int code = 0; code < 6; ++code) {
        const bool is_live = code < 2;
        cmds.push_back({"SINTERCARD", "2", is_live ? live : archived,
                        s.key({is_live ? "jobs" : "archived", "status", std::to_string(code)})});
    }
    auto n = integers(c, cmds);
    if (!n) return fail(std::move(n).error());
    return stats_of(*n);
}

}  // namespace

Result<QueueStats> RedisStorage::stats(const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    if (ns) {
        auto n = count_in_namespace(*this, **c, status_groups(*this, std::nullopt), *ns);
        if (!n) return fail(std::move(n).error());
        return stats_of(*n);
    }
    // Without a namespace the sizes of the status sets are the answer, so no job id or document is
    // read.
    std::vector<Argv> cmds;
    for (int code = 0; code < 6; ++code)
        cmds.push_back({"SCARD", key({code < 2 ? "jobs" : "archived", "status", std::to_string(code)})});
    auto n = integers(**c, cmds);
    if (!n) return fail(std::move(n).error());
    return stats_of(*n);
}

Result<QueueStats> RedisStorage::stats_by_queue(const std::string& queue, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    if (!ns) return count_queue_statuses(*this, **c, queue);
    auto n = count_in_namespace(*this, **c, status_groups(*this, queue), *ns);
    if (!n) return fail(std::move(n).error());
    return stats_of(*n);
}

Result<std::unordered_map<std::string, QueueStats>> RedisStorage::stats_all_queues(const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::unordered_map<std::string, QueueStats> out;
    // A queue with both live and archived jobs shows up in both scans but must be reported once.
    // The fixed order of the set also matters below, where two loops over it have to agree.
    std::set<std::string> names;
    for (const char* family : {"jobs", "archived"}) {
        const std::string stem = key({family, "by_queue", ""});
        auto keys = scan_keys(**c, stem + "*");
        if (!keys) return fail(std::move(keys).error());
        // What follows the stem is the queue's name; the prefix check makes sure that the cut
        // falls exactly behind the stem.
        for (const auto& k : *keys)
            if (k.starts_with(stem)) names.insert(k.substr(stem.size()));
    }
    if (ns) {
        // One pass over every queue's groups; a queue without a job of the namespace is left out.
        std::vector<CountGroup> groups;
        for (const auto& name : names)
            for (auto& g : status_groups(*this, name)) groups.push_back(std::move(g));
        auto n = count_in_namespace(*this, **c, groups, *ns);
        if (!n) return fail(std::move(n).error());
        // The counts lie in runs of six per queue, in the order in which the groups were added:
        // the second queue's are at positions 6 to 11. A change to the number of status groups has
        // to be made here too.
        std::size_t at = 0;
        for (const auto& name : names) {
            const std::vector<std::int64_t> six(n->begin() + static_cast<std::ptrdiff_t>(at),
                                                n->begin() + static_cast<std::ptrdiff_t>(at + 6));
            at += 6;
            if (std::ranges::any_of(six, [](std::int64_t v) { return v != 0; })) out.emplace(name, stats_of(six));
        }
        return out;
    }
    // One pipeline per queue. Unlike the namespace branch, this one keeps a queue whose counts are
    // all zero.
    for (const auto& name : names) {
        auto s = count_queue_statuses(*this, **c, name);
        if (!s) return fail(std::move(s).error());
        out.emplace(name, *s);
    }
    return out;
}

// Differs from the count by queue only in the index it hands to count_running_in, the task's
// instead of the queue's.
Result<std::int64_t> RedisStorage::count_running_by_task(const std::string& task_name, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return count_running_in(*this, **c, key({"jobs", "by_task", task_name}), ns);
}

Result<std::int64_t> RedisStorage::count_running_by_queue(const std::string& queue, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return count_running_in(*this, **c, key({"jobs", "by_queue", queue}), ns);
}

// Takes no namespace, so the pending jobs of all namespaces in the queue are counted together.
Result<std::int64_t> RedisStorage::count_pending_by_queue(const std::string& queue) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"SINTERCARD", "2", key({"jobs", "by_queue", queue}), key({"jobs", "status", "0"})});
    if (!r) return fail(std::move(r).error());
    return reply_integer(*r);
}

}  // namespace kestro::redis
