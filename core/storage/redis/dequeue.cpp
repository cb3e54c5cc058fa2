// Dequeue: due Pending jobs of a queue move to Running, one claim script call per window's picks.
#include <algorithm>
#include <unordered_map>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/json_writer.hpp"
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

// A prerequisite as the gate sees it: where it was found (live, archived, or nowhere) and its status.
struct Prerequisite {
    bool found = false;
    bool archived = false;
    JobStatus status = JobStatus::Pending;
};
using Prerequisites = std::unordered_map<std::string, Prerequisite>;

// Reads every prerequisite of `deps` not yet in `known`: their live documents in one round trip,
// then the archived documents of those not live in one more. An unreadable document fails the call.
Status load_prerequisites(const RedisStorage& s, Connection& c, const std::vector<std::string>& deps,
                          Prerequisites& known) {
    std::vector<std::string> wanted;
    for (const auto& dep : deps)
        if (known.emplace(dep, Prerequisite{}).second) wanted.push_back(dep);
    for (const bool archived : {false, true}) {
        if (wanted.empty()) return {};
        std::vector<std::string> keys;
        for (const auto& dep : wanted) keys.push_back(s.key({archived ? "archived" : "job", dep}));
        auto docs = get_many(c, keys);
        if (!docs) return fail(std::move(docs).error());
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!(*docs)[i]) {
                missing.push_back(wanted[i]);
                continue;
            }
            auto job = Job::from_json(*(*docs)[i]);
            if (!job) return fail(std::move(job).error());
            known[wanted[i]] = Prerequisite{true, archived, job->status};
        }
        wanted = std::move(missing);
    }
    return {};
}

GateResult dependency_gate(const std::vector<std::string>& deps, const Prerequisites& known) {
    GateResult out;
    for (const auto& dep : deps) {
        const Prerequisite& p = known.at(dep);
        if (!p.found) {
            out.gate = Gate::Blocked;
            continue;
        }
        if (p.status == JobStatus::Complete) continue;
        // A prerequisite that ended without completing cancels the waiting job here as well, so a
        // cascade lost between ending the prerequisite and cancelling its dependents never leaves
        // the job waiting for ever.
        if (p.archived && is_finished(p.status)) {
            out.gate = Gate::Failed;
            out.reason = fmt::format("{}: {}", p.status == JobStatus::Cancelled ? "dependency cancelled"
                                                                              : "dependency failed",
                                     dep);
            return out;
        }
        out.gate = Gate::Blocked;
    }
    return out;
}

// The gate of every job of `jobs` that waits on prerequisites, by position: their prerequisite
// sets in one round trip, then each prerequisite not met before in this call (`known`) once.
Result<std::vector<GateResult>> gates_of(const RedisStorage& s, Connection& c, const std::vector<const Job*>& jobs,
                                         Prerequisites& known) {
    std::vector<GateResult> out(jobs.size());
    std::vector<Argv> reads;
    for (const Job* job : jobs) reads.push_back({"SMEMBERS", s.key({"job", job->id, "depends_on"})});
    if (reads.empty()) return out;
    auto replies = c.pipeline(reads);
    if (!replies) return fail(std::move(replies).error());
    std::vector<std::vector<std::string>> deps;
    std::vector<std::string> all;
    for (const auto& r : *replies) {
        auto members = reply_strings(r);
        if (!members) return fail(std::move(members).error());
        all.insert(all.end(), members->begin(), members->end());
        deps.push_back(std::move(*members));
    }
    KESTRO_TRY(load_prerequisites(s, c, all, known));
    for (std::size_t i = 0; i < jobs.size(); ++i) out[i] = dependency_gate(deps[i], known);
    return out;
}

// A batch claim looks at 4 entries per wanted job, at most kBatchWindowCap.
std::uint64_t batch_window(std::uint64_t wanted) { return wanted > kBatchWindowCap / 4 ? kBatchWindowCap : wanted * 4; }

// What a claim writes beside the jobs' moves to Running: with an owner, each job moved also gets its
// execution claim, whose epoch goes to `epochs` (none where the job had a claim already), in the order
// of the jobs claimed.
struct ClaimOutputs {
    const std::string* owner = nullptr;
    std::vector<std::optional<std::int64_t>>* epochs = nullptr;
};

// What a head claim (claim_head) left to the caller.
struct HeadClaim {
    std::size_t taken = 0;  // jobs claimed
    Reply window;           // { ids, documents } from the first entry it left on, or two empty arrays
};

// Claims the plain jobs at the head of a queue's due entries in one script call, up to `need` and at
// most `cap`, appending them (and their claims' epochs) to `claimed` and `outputs`, and reads the
// window from the first entry the script leaves to the caller (see claim_head.lua).
Result<HeadClaim> claim_head(const RedisStorage& s, Connection& c, const Argv& keys, std::int64_t now,
                             const std::string& ns_json, std::uint64_t need, std::uint64_t cap,
                             std::vector<Job>& claimed, const ClaimOutputs& outputs) {
    const std::int64_t claim_at = now_ms();
    std::vector<std::int64_t> epochs;
    std::string claim_start, epoch_list;
    if (outputs.owner) {
        epochs = fresh_epochs(std::min(need, cap));
        claim_start = claim_value_start(*outputs.owner, claim_at);
        for (const std::int64_t e : epochs) (epoch_list += std::to_string(e)) += ',';
    }
    auto r = c.run(script("claim_head"), keys,
                   {std::to_string(now), std::to_string(need), std::to_string(cap), s.key({"job", ""}),
                    s.key({"exec_claim", ""}), std::to_string(claim_at), ns_json, std::move(claim_start),
                    std::move(epoch_list)});
    if (!r) return fail(std::move(r).error());
    const auto bad_reply = [] { return fail(QueueError::Redis{"claim_head: unexpected reply"}); };
    if (!r->is_array() || r->elements.size() != 5) return bad_reply();
    const Reply& ids = r->elements[0];
    const Reply& docs = r->elements[1];
    const Reply& moved = r->elements[2];
    if (!ids.is_array() || !docs.is_array() || !moved.is_array() || docs.elements.size() != ids.elements.size() ||
        moved.elements.size() != ids.elements.size() || ids.elements.size() > std::min(need, cap))
        return bad_reply();
    // The jobs are Running already: one whose document does not read back stays with its claim until
    // the time-out sweep, as a claim whose answer was lost would.
    for (std::size_t k = 0; k < docs.elements.size(); ++k) {
        if (!docs.elements[k].is_string()) return bad_reply();
        auto job = Job::from_json(docs.elements[k].str);
        if (!job) return fail(std::move(job).error());
        claimed.push_back(std::move(*job));
        if (outputs.epochs)
            outputs.epochs->push_back(moved.elements[k].integer == 2 && k < epochs.size()
                                          ? std::optional<std::int64_t>(epochs[k])
                                          : std::nullopt);
    }
    HeadClaim out{.taken = ids.elements.size()};
    out.window.type = Reply::Type::Array;
    out.window.elements = {std::move(r->elements[3]), std::move(r->elements[4])};
    return out;
}

// Claims up to `wanted` more due jobs of one queue into `claimed` (which may already hold those of
// the queues before it), looking at up to `window` pending entries at a time. From the head of the
// due entries, one script call claims the jobs it can judge by their documents and hands back the
// window from the first it cannot (claim_head); further on, a window's candidates come with their
// documents in one round trip. The jobs the worker picks from a window are claimed (with their
// execution claims, when asked) by one script call in one more. A window holds about as many entries
// as jobs are still wanted; one that passes over entries it cannot claim yet is followed by a larger
// one further on, up to kDeepWindow; a window whose picks all went to other workers ends the call.
Status claim_due_on(const RedisStorage& s, Connection& c, const std::string& queue, std::int64_t now,
                    const Namespace& ns, std::uint64_t wanted, std::uint64_t window, std::vector<Job>& claimed,
                    const ClaimOutputs& outputs) {
    const std::string pending_key = s.key({"queue", queue, "pending"});
    const std::string job_prefix = s.key({"job", ""});
    const std::string pending_status = s.key({"jobs", "status", "0"});
    const std::string running_status = s.key({"jobs", "status", "1"});
    const std::string claim_index = s.key({"exec_claims", "by_time"});
    Prerequisites known;  // read once per call, however many windows wait on them
    std::uint64_t skip = 0;
    // Every candidate read is a document sent, read and parsed: ask for the jobs still wanted and a
    // few more, not for the whole window at once.
    const std::uint64_t first_window = window;
    const std::size_t target = claimed.size() + wanted;
    const auto fitted = [&] {
        const std::uint64_t need = target - claimed.size();
        return std::min(first_window, need + need / 4 + 1);
    };
    window = fitted();
    std::string ns_json = "null";
    if (ns) {
        auto text = json::dump(json::Ordered(*ns));
        if (!text) return fail(std::move(text).error());
        ns_json = std::move(*text);
    }
    const Argv head_keys{pending_key, pending_status, running_status, claim_index};
    while (claimed.size() < target) {
        Result<Reply> r;
        if (skip == 0) {
            // Nothing passed over so far: the head is claimed by the script where it can judge it.
            const std::uint64_t need = target - claimed.size();
            auto head = claim_head(s, c, head_keys, now, ns_json, need, first_window, claimed, outputs);
            if (!head) return fail(std::move(head).error());
            if (claimed.size() >= target) break;
            window = fitted();
            r = std::move(head->window);
            // An empty window: no due entry is left, or the script stopped at its cap.
            if (r->elements[0].is_array() && r->elements[0].elements.empty()) {
                if (head->taken == std::min(need, first_window)) continue;
                break;
            }
        } else {
            r = c.run(script("pending_candidates"), {pending_key},
                      {std::to_string(now), std::to_string(skip), std::to_string(window), job_prefix});
        }
        if (!r) return fail(std::move(r).error());
        if (!r->is_array() || r->elements.size() != 2) return fail(QueueError::Redis{"pending_candidates: unexpected reply"});
        auto ids = reply_strings(r->elements[0]);
        if (!ids) return fail(std::move(ids).error());
        if (ids->empty()) break;
        const Reply& docs = r->elements[1];
        if (!docs.is_array() || docs.elements.size() != ids->size())
            return fail(QueueError::Redis{"pending_candidates: unexpected reply"});
        // The window's documents, and the gates of the due jobs among them that wait on others.
        std::vector<std::optional<Job>> jobs(ids->size());
        std::vector<const Job*> waiting;
        for (std::size_t i = 0; i < ids->size(); ++i) {
            if (docs.elements[i].is_nil()) continue;
            if (!docs.elements[i].is_string()) return fail(QueueError::Redis{"pending_candidates: unexpected reply"});
            auto job = Job::from_json(docs.elements[i].str);
            if (!job) return fail(std::move(job).error());
            jobs[i] = std::move(*job);
            const Job& j = *jobs[i];
            if (j.status == JobStatus::Pending && j.scheduled_at <= now && j.namespace_ == ns && j.has_deps &&
                !(j.expires_at && now > *j.expires_at))
                waiting.push_back(&j);
        }
        auto gates = gates_of(s, c, waiting, known);
        if (!gates) return fail(std::move(gates).error());
        std::unordered_map<const Job*, GateResult> gate_of;
        for (std::size_t i = 0; i < waiting.size(); ++i) gate_of.emplace(waiting[i], std::move((*gates)[i]));

        std::uint64_t left_in_set = 0;
        std::uint64_t taken_here = 0, lost = 0;
        std::vector<Job> picked;
        std::vector<std::int64_t> epochs;
        Argv keys{pending_status, running_status, pending_key, claim_index};
        const std::int64_t claim_at = now_ms();
        Argv args{"0", std::to_string(claim_at)};
        // Claims the picked jobs in one script call; those another worker took first are left to it.
        auto claim_picked = [&]() -> Status {
            args[0] = std::to_string(picked.size());
            auto r = c.run(script("claim_pending_jobs"), keys, args);
            if (!r) return fail(std::move(r).error());
            if (!r->is_array() || r->elements.size() != picked.size())
                return fail(QueueError::Redis{"claim_pending_jobs: unexpected reply"});
            for (std::size_t k = 0; k < picked.size(); ++k) {
                const Reply& moved = r->elements[k];
                if (moved.type != Reply::Type::Integer || moved.integer == 3) continue;  // still Pending, changed
                --left_in_set;  // claimed here, or taken or ended elsewhere: out of the pending set either way
                if (moved.integer == 0) {
                    ++lost;
                    continue;
                }
                ++taken_here;
                claimed.push_back(std::move(picked[k]));
                if (outputs.epochs)
                    outputs.epochs->push_back(moved.integer == 2 ? std::optional<std::int64_t>(epochs[k]) : std::nullopt);
            }
            picked.clear();
            epochs.clear();
            keys.resize(4);
            args.resize(2);
            return {};
        };
        for (std::size_t i = 0; i < ids->size();) {
            for (; i < ids->size() && claimed.size() + picked.size() < target; ++i) {
                const std::string& id = (*ids)[i];
                const std::string& doc = docs.elements[i].str;
                if (!jobs[i]) {
                    KESTRO_TRY(c.command({"ZREM", pending_key, id}));
                    continue;
                }
                Job& job = *jobs[i];
                ++left_in_set;
                if (job.status != JobStatus::Pending || job.scheduled_at > now) continue;
                if (job.namespace_ != ns) continue;
                if (job.expires_at && now > *job.expires_at) {
                    Job ended = job;
                    ended.status = JobStatus::Cancelled;
                    ended.completed_at = now;
                    ended.error = "expired before execution";
                    auto done = s.finalize_job(c, doc, ended, JobStatus::Pending, {});
                    if (!done) return fail(std::move(done).error());
                    if (*done == "ok") --left_in_set;
                    continue;
                }
                if (job.has_deps) {
                    const GateResult& gate = gate_of.at(&job);
                    if (gate.gate == Gate::Blocked) continue;
                    if (gate.gate == Gate::Failed) {
                        Job ended = job;
                        ended.status = JobStatus::Cancelled;
                        ended.completed_at = now;
                        ended.error = gate.reason;
                        auto done = s.finalize_job(c, doc, ended, JobStatus::Pending, {});
                        if (!done) return fail(std::move(done).error());
                        if (*done == "ok") --left_in_set;
                        continue;
                    }
                }
                Job running = std::move(job);
                running.status = JobStatus::Running;
                running.started_at = now;
                auto json = running.to_json();
                if (!json) return fail(std::move(json).error());
                keys.push_back(s.key({"job", id}));
                if (running.debounce_key)
                    keys.push_back(s.debounce_index_key(running.namespace_, *running.debounce_key));
                std::string claim;
                if (outputs.owner) {
                    epochs.push_back(fresh_epoch());
                    claim = claim_value(*outputs.owner, claim_at, epochs.back());
                    keys.push_back(s.key({"exec_claim", id}));
                }
                args.insert(args.end(), {id, doc, std::move(*json), running.debounce_key ? "1" : "0", std::move(claim)});
                picked.push_back(std::move(running));
            }
            if (picked.empty()) break;
            KESTRO_TRY(claim_picked());
        }
        if (ids->size() < window) break;
        // Lost only races to other workers: they are draining the same entries, and the next poll
        // looks again.
        if (taken_here == 0 && lost > 0) break;
        skip += left_in_set;
        // Entries passed over (not due, held back) call for a larger look further on; otherwise the
        // next window is fitted to what is still wanted.
        window = left_in_set > 0 ? std::max(fitted(), std::min(window * 2, kDeepWindow)) : fitted();
    }
    return {};
}

// Claims from each queue in turn, up to `max` jobs in all, on one connection.
Result<std::vector<Job>> claim_due(const RedisStorage& s, Connection& c, const std::vector<std::string>& queues,
                                   std::int64_t now, const Namespace& ns, std::uint64_t max,
                                   std::optional<std::uint64_t> window, const ClaimOutputs& outputs = {}) {
    std::vector<Job> claimed;
    Status done;
    for (const auto& queue : queues) {
        if (claimed.size() >= max || !done) break;
        const std::uint64_t wanted = max - claimed.size();
        done = claim_due_on(s, c, queue, now, ns, wanted, window.value_or(batch_window(wanted)), claimed, outputs);
    }
    // Claimed jobs stay Running even when the call fails later, so their backlog follows them either way.
    s.reindex_delivery_backlog(c, claimed, JobStatus::Running);
    if (!done) {
        // Jobs claimed before the failure are Running already: handing back only the error would strand
        // them until the time-out sweep.
        if (claimed.empty()) return fail(std::move(done).error());
        LOG_ERROR(log::kStorage, "dequeue_batch stopped after {} jobs: {}", claimed.size(), done.error().message());
    }
    return claimed;
}

Result<std::vector<Job>> claim_due(const RedisStorage& s, const std::vector<std::string>& queues, std::int64_t now,
                                   const Namespace& ns, std::uint64_t max, std::optional<std::uint64_t> window) {
    if (queues.empty() || max == 0) return std::vector<Job>{};
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    return claim_due(s, **c, queues, now, ns, max, window);
}

}  // namespace

Result<std::vector<Job>> RedisStorage::claim_from_queue(const std::string& queue, std::int64_t now,
                                                        const Namespace& ns, std::uint64_t wanted) {
    return claim_due(*this, {queue}, now, ns, wanted, std::nullopt);
}

Result<std::optional<Job>> RedisStorage::dequeue(const std::string& queue, std::int64_t now, const Namespace& ns) {
    auto jobs = claim_due(*this, {queue}, now, ns, 1, kSingleWindow);
    if (!jobs) return fail(std::move(jobs).error());
    if (jobs->empty()) return std::optional<Job>{};
    return std::optional<Job>(std::move(jobs->front()));
}

Result<std::vector<Job>> RedisStorage::dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                     const Namespace& ns, std::uint64_t max,
                                                     const std::unordered_map<std::string, bool>& /*lifo*/) {
    return claim_due(*this, queues, now, ns, max, std::nullopt);
}

Result<ClaimedBatch> RedisStorage::dequeue_claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                       const Namespace& ns, std::uint64_t max,
                                                       const std::unordered_map<std::string, bool>& /*lifo*/,
                                                       const std::string& owner) {
    ClaimedBatch out;
    if (queues.empty() || max == 0) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto jobs = claim_due(*this, **c, queues, now, ns, max, std::nullopt, ClaimOutputs{.owner = &owner, .epochs = &out.epochs});
    if (!jobs) return fail(std::move(jobs).error());
    out.jobs = std::move(*jobs);
    return out;
}

}  // namespace kestro::redis
