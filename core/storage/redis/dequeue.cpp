// Dequeue: due Pending jobs of a queue move to Running, one claim script per job.
#include <algorithm>

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/log.hpp"

namespace kestro::redis {
namespace {

constexpr std::uint64_t kSingleWindow = 100;
constexpr std::uint64_t kBatchWindowCap = 400;
// Due jobs held back by their prerequisites must not hide a runnable job behind them, however many
// come first: a call that has not claimed enough looks further, to the end of the due entries, each
// further window twice the last up to this size.
constexpr std::uint64_t kDeepWindow = 1000;

enum class Gate : std::uint8_t { Open, Blocked, Failed };

struct GateResult {
    Gate gate = Gate::Open;
    std::string reason;  // for Failed: the error text the job is cancelled with
};

}  // namespace

namespace {

Result<GateResult> dependency_gate(const RedisStorage& s, Connection& c, const std::string& id) {
    auto members = c.command({"SMEMBERS", s.key({"job", id, "depends_on"})});
    if (!members) return fail(std::move(members).error());
    auto deps = reply_strings(*members);
    if (!deps) return fail(std::move(deps).error());
    GateResult out;
    for (const auto& dep : *deps) {
        auto live = s.load_live_job(c, dep);
        if (!live) return fail(std::move(live).error());
        std::optional<Job> found = std::move(*live);
        bool archived = false;
        if (!found) {
            auto a = s.load_archived_job(c, dep);
            if (!a) return fail(std::move(a).error());
            found = std::move(*a);
            archived = true;
        }
        if (!found) {
            out.gate = Gate::Blocked;
            continue;
        }
        if (found->status == JobStatus::Complete) continue;
        // A prerequisite that ended without completing cancels the waiting job here as well, so a
        // cascade lost between ending the prerequisite and cancelling its dependents never leaves
        // the job waiting for ever.
        if (archived && is_finished(found->status)) {
            out.gate = Gate::Failed;
            out.reason = fmt::format("{}: {}", found->status == JobStatus::Cancelled ? "dependency cancelled"
                                                                                    : "dependency failed",
                                     dep);
            return out;
        }
        out.gate = Gate::Blocked;
    }
    return out;
}

}  // namespace

namespace {

// Claims up to `wanted` due jobs of one queue, looking at `window` pending entries at a time.
Result<std::vector<Job>> claim_due(const RedisStorage& s, const std::string& queue, std::int64_t now,
                                   const Namespace& ns, std::uint64_t wanted, std::uint64_t window) {
    std::vector<Job> claimed;
    if (wanted == 0) return claimed;
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    const std::string pending_key = s.key({"queue", queue, "pending"});
    std::uint64_t skip = 0;
    for (; claimed.size() < wanted; window = std::max(window, std::min(window * 2, kDeepWindow))) {
        auto r = (*c)->run(script("pending_candidates"), {pending_key},
                           {std::to_string(now), std::to_string(skip), std::to_string(window)});
        if (!r) return fail(std::move(r).error());
        auto ids = reply_strings(*r);
        if (!ids) return fail(std::move(ids).error());
        if (ids->empty()) break;
        Argv mget{"MGET"};
        for (const auto& id : *ids) mget.push_back(s.key({"job", id}));
        auto docs = (*c)->command(mget);
        if (!docs) return fail(std::move(docs).error());
        if (!docs->is_array() || docs->elements.size() != ids->size())
            return fail(QueueError::Redis{"MGET: unexpected reply"});
        std::uint64_t left_in_set = 0;
        for (std::size_t i = 0; i < ids->size() && claimed.size() < wanted; ++i) {
            const std::string& id = (*ids)[i];
            const Reply& doc = docs->elements[i];
            if (doc.is_nil()) {
                KESTRO_TRY((*c)->command({"ZREM", pending_key, id}));
                continue;
            }
            auto job = Job::from_json(doc.str);
            if (!job) return fail(std::move(job).error());
            ++left_in_set;
            if (job->status != JobStatus::Pending || job->scheduled_at > now) continue;
            if (job->namespace_ != ns) continue;
            if (job->expires_at && now > *job->expires_at) {
                Job ended = *job;
                ended.status = JobStatus::Cancelled;
                ended.completed_at = now;
                ended.error = "expired before execution";
                auto done = s.finalize_job(**c, doc.str, ended, JobStatus::Pending, {});
                if (!done) return fail(std::move(done).error());
                if (*done == "ok") --left_in_set;
                continue;
            }
            if (job->has_deps) {
                auto gate = dependency_gate(s, **c, id);
                if (!gate) return fail(std::move(gate).error());
                if (gate->gate == Gate::Blocked) continue;
                if (gate->gate == Gate::Failed) {
                    Job ended = *job;
                    ended.status = JobStatus::Cancelled;
                    ended.completed_at = now;
                    ended.error = gate->reason;
                    auto done = s.finalize_job(**c, doc.str, ended, JobStatus::Pending, {});
                    if (!done) return fail(std::move(done).error());
                    if (*done == "ok") --left_in_set;
                    continue;
                }
            }
            Job running = std::move(*job);
            running.status = JobStatus::Running;
            running.started_at = now;
            auto json = running.to_json();
            if (!json) return fail(std::move(json).error());
            Argv keys{s.key({"job", id}), s.key({"jobs", "status", "0"}), s.key({"jobs", "status", "1"}), pending_key};
            if (running.debounce_key) keys.push_back(s.debounce_index_key(running.namespace_, *running.debounce_key));
            auto won = (*c)->run(script("claim_pending_job"), keys, {id, doc.str, std::move(*json)});
            if (!won) return fail(std::move(won).error());
            if (won->type == Reply::Type::Integer && won->integer == 1) {
                --left_in_set;
                claimed.push_back(std::move(running));
            }
        }
        if (ids->size() < window) break;
        skip += left_in_set;
    }
    return claimed;
}

}  // namespace

Result<std::vector<Job>> RedisStorage::claim_from_queue(const std::string& queue, std::int64_t now,
                                                        const Namespace& ns, std::uint64_t wanted) {
    const std::uint64_t window = wanted > kBatchWindowCap / 4 ? kBatchWindowCap : wanted * 4;
    return claim_due(*this, queue, now, ns, wanted, window);
}

Result<std::optional<Job>> RedisStorage::dequeue(const std::string& queue, std::int64_t now, const Namespace& ns) {
    auto jobs = claim_due(*this, queue, now, ns, 1, kSingleWindow);
    if (!jobs) return fail(std::move(jobs).error());
    if (jobs->empty()) return std::optional<Job>{};
    return std::optional<Job>(std::move(jobs->front()));
}

Result<std::vector<Job>> RedisStorage::dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                     const Namespace& ns, std::uint64_t max,
                                                     const std::unordered_map<std::string, bool>& /*lifo*/) {
    std::vector<Job> out;
    for (const auto& q : queues) {
        if (out.size() >= max) break;
        auto jobs = claim_from_queue(q, now, ns, max - out.size());
        if (!jobs) return fail(std::move(jobs).error());
        for (auto& j : *jobs) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace kestro::redis
