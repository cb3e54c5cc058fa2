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

// A batch claim looks at 4 entries per wanted job, at most kBatchWindowCap.
std::uint64_t batch_window(std::uint64_t wanted) { return wanted > kBatchWindowCap / 4 ? kBatchWindowCap : wanted * 4; }

// What a claim writes beside the jobs' moves to Running: with an owner, each job moved also gets its
// execution claim, whose epoch goes to `epochs` (none where the job had a claim already), in the order
// of the jobs claimed.
struct ClaimOutputs {
    const std::string* owner = nullptr;
    std::vector<std::optional<std::int64_t>>* epochs = nullptr;
    // Jobs the claim leaves in the store, passed over as the script walks by them.
    const std::vector<std::string>* passed_over = nullptr;
};

// A job the head claim leaves to the caller: its document and its gate.
struct Handed {
    std::string id;
    std::string doc;
    bool waits = false;                // a prerequisite is not Complete yet
    bool unreadable = false;           // a prerequisite's document did not read in the script
    std::optional<std::string> never;  // why it can never run: a prerequisite ended otherwise
};

// The failure of the first prerequisite of `id` whose document does not read; none (the job is taken
// as waiting) when each reads here after all.
Status read_prerequisites(const RedisStorage& s, Connection& c, const std::string& id) {
    auto deps = read_members(c, {"SMEMBERS", s.key({"job", id, "depends_on"})});
    if (!deps) return fail(std::move(deps).error());
    for (const auto& dep : *deps) {
        auto live = s.load_live_job(c, dep);
        if (!live) return fail(std::move(live).error());
        if (*live) continue;
        auto archived = s.load_archived_job(c, dep);
        if (!archived) return fail(std::move(archived).error());
    }
    return {};
}

// What a head claim (claim_head.lua) left to the caller.
struct HeadClaim {
    std::uint64_t passed = 0;  // due entries passed over, still pending
    bool more = false;         // due entries may follow the last one looked at
    std::vector<Handed> handed;
};

// Claims the jobs at a queue's due entries from the `skip`th on in one script call, up to `need` and
// at most `cap`, appending them (and their claims' epochs) to `claimed` and `outputs`; the jobs it
// leaves to the caller come back with their documents (see claim_head.lua).
Result<HeadClaim> claim_head(const RedisStorage& s, Connection& c, const Argv& keys, std::int64_t now,
                             const std::string& ns_json, std::uint64_t need, std::uint64_t cap, std::uint64_t skip,
                             std::vector<Job>& claimed, const ClaimOutputs& outputs) {
    const std::int64_t claim_at = now_ms();
    std::vector<std::int64_t> epochs;
    std::string claim_start, epoch_list;
    if (outputs.owner) {
        epochs = fresh_epochs(std::min(need, cap));
        claim_start = claim_value_start(*outputs.owner, claim_at);
        for (const std::int64_t e : epochs) (epoch_list += std::to_string(e)) += ',';
    }
    Argv args{std::to_string(now), std::to_string(need), std::to_string(cap), s.key({"job", ""}),
              s.key({"exec_claim", ""}), std::to_string(claim_at), ns_json, std::move(claim_start),
              std::move(epoch_list), std::to_string(skip), s.key({"archived", ""})};
    if (outputs.passed_over) args.insert(args.end(), outputs.passed_over->begin(), outputs.passed_over->end());
    auto r = c.run(script("claim_head"), keys, args);
    if (!r) return fail(std::move(r).error());
    const auto bad_reply = [] { return fail(QueueError::Redis{"claim_head: unexpected reply"}); };
    if (!r->is_array() || r->elements.size() != 8) return bad_reply();
    const Reply& ids = r->elements[0];
    const Reply& docs = r->elements[1];
    const Reply& moved = r->elements[2];
    const Reply& handed_ids = r->elements[5];
    Reply& handed_docs = r->elements[6];
    const Reply& handed_gates = r->elements[7];
    if (!ids.is_array() || !docs.is_array() || !moved.is_array() || docs.elements.size() != ids.elements.size() ||
        moved.elements.size() != ids.elements.size() || ids.elements.size() > std::min(need, cap) ||
        r->elements[3].type != Reply::Type::Integer || r->elements[4].type != Reply::Type::Integer ||
        !handed_ids.is_array() || !handed_docs.is_array() || !handed_gates.is_array() ||
        handed_docs.elements.size() != handed_ids.elements.size() ||
        handed_gates.elements.size() != handed_ids.elements.size())
        return bad_reply();
    // The jobs are Running already: one whose document does not read back stays with its claim until
    // the time-out sweep, as a claim whose answer was lost would.
    for (std::size_t k = 0; k < docs.elements.size(); ++k) {
        if (!docs.elements[k].is_string()) return bad_reply();
        std::string read;
        if (docs.elements[k].str.empty()) {
            // Changed in place by the script: read here, in pieces, so the payload crosses once.
            if (!ids.elements[k].is_string()) return bad_reply();
            auto text = c.get_text(s.key({"job", ids.elements[k].str}));
            if (!text) return fail(std::move(text).error());
            if (!*text) {
                LOG_WARN(log::kStorage, "job {} gone right after its claim; not run here", ids.elements[k].str);
                continue;
            }
            read = std::move(**text);
        }
        auto job = Job::from_json(read.empty() ? docs.elements[k].str : read);
        if (!job) return fail(std::move(job).error());
        if (!read.empty() && (job->status != JobStatus::Running || job->started_at != now)) {
            // Ended or taken again between the claim and this read: no longer this take's to run.
            LOG_WARN(log::kStorage, "job {} changed right after its claim; not run here", job->id);
            continue;
        }
        claimed.push_back(std::move(*job));
        if (outputs.epochs)
            outputs.epochs->push_back(moved.elements[k].integer == 2 && k < epochs.size()
                                          ? std::optional<std::int64_t>(epochs[k])
                                          : std::nullopt);
    }
    HeadClaim out{.passed = static_cast<std::uint64_t>(std::max(0LL, r->elements[3].integer)),
                  .more = r->elements[4].integer != 0};
    for (std::size_t k = 0; k < handed_ids.elements.size(); ++k) {
        const Reply& gate = handed_gates.elements[k];
        if (!handed_ids.elements[k].is_string() || !handed_docs.elements[k].is_string() ||
            !(gate.type == Reply::Type::Integer || gate.is_string()))
            return bad_reply();
        Handed h{.id = handed_ids.elements[k].str, .doc = std::move(handed_docs.elements[k].str)};
        if (gate.is_string())
            h.never = gate.str;
        else if (gate.integer == 2)
            h.unreadable = true;
        else
            h.waits = gate.integer != 0;
        out.handed.push_back(std::move(h));
    }
    return out;
}

// Claims up to `wanted` more due jobs of one queue into `claimed` (which may already hold those of
// the queues before it). One script call claims, in pending order, the jobs it can judge and write
// alone, passes over those this worker cannot take now without reading their payloads, and hands
// back, from the first job that needs the worker on, those not passed over with their documents; the
// jobs the worker picks from those are claimed (with their execution claims, when asked) by one
// script call in one more, and the next call goes on behind them. A hand-over whose picks all went to
// other workers ends the call.
Status claim_due_on(const RedisStorage& s, Connection& c, const std::string& queue, std::int64_t now,
                    const Namespace& ns, std::uint64_t wanted, std::uint64_t window, std::vector<Job>& claimed,
                    const ClaimOutputs& outputs) {
    // The walk reads the namespace's own index: another namespace's backlog is not in it.
    const std::string pending_key = s.namespace_pending_key(queue, ns);
    const std::string shared_pending_key = s.key({"queue", queue, "pending"});
    const std::string pending_status = s.key({"jobs", "status", "0"});
    const std::string running_status = s.key({"jobs", "status", "1"});
    const std::string claim_index = s.key({"exec_claims", "by_time"});
    const std::size_t target = claimed.size() + wanted;
    std::string ns_json = "null";
    if (ns) {
        auto text = json::dump(json::Ordered(*ns));
        if (!text) return fail(std::move(text).error());
        ns_json = std::move(*text);
    }
    const Argv head_keys{pending_key, pending_status, running_status, claim_index, shared_pending_key};
    std::uint64_t skip = 0;  // due entries still pending before where the next call starts
    while (claimed.size() < target) {
        const std::uint64_t need = target - claimed.size();
        auto head = claim_head(s, c, head_keys, now, ns_json, need, window, skip, claimed, outputs);
        if (!head) return fail(std::move(head).error());
        skip += head->passed;
        if (claimed.size() >= target) break;
        if (head->handed.empty()) {
            if (head->more) continue;
            break;
        }

        std::uint64_t left_in_set = 0;
        std::uint64_t taken_here = 0, lost = 0;
        std::vector<Job> picked;
        std::vector<std::int64_t> epochs;
        Argv keys{pending_status, running_status, shared_pending_key, claim_index, pending_key};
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
            keys.resize(5);
            args.resize(2);
            return {};
        };
        auto& handed = head->handed;
        for (std::size_t i = 0; i < handed.size();) {
            for (; i < handed.size() && claimed.size() + picked.size() < target; ++i) {
                const std::string& id = handed[i].id;
                const std::string& doc = handed[i].doc;
                auto decoded = Job::from_json(doc);
                if (!decoded) return fail(std::move(decoded).error());
                Job& job = *decoded;
                ++left_in_set;
                if (job.status != JobStatus::Pending || job.scheduled_at > now) continue;
                if (job.namespace_ != ns) continue;
                std::optional<std::string> ending;
                if (job.expires_at && now > *job.expires_at)
                    ending = "expired before execution";
                else if (job.has_deps && handed[i].never)
                    ending = handed[i].never;
                else if (job.has_deps && handed[i].unreadable) {
                    KESTRO_TRY(read_prerequisites(s, c, id));
                    continue;
                } else if (job.has_deps && handed[i].waits)
                    continue;
                if (ending) {
                    Job ended = job;
                    ended.status = JobStatus::Cancelled;
                    ended.completed_at = now;
                    ended.error = std::move(ending);
                    auto done = s.finalize_job(c, doc, ended, JobStatus::Pending, {});
                    if (!done) return fail(std::move(done).error());
                    if (*done == "ok") --left_in_set;
                    continue;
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
        if (!head->more) break;
        // Lost only races to other workers: they are draining the same entries, and the next poll
        // looks again.
        if (taken_here == 0 && lost > 0) break;
        skip += left_in_set;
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
    s.note_taken(claimed);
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

Result<std::optional<Job>> RedisStorage::dequeue(const std::string& queue, std::int64_t now, const Namespace& ns,
                                                 const std::vector<std::string>& passed_over) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto jobs = claim_due(*this, **c, {queue}, now, ns, 1, kSingleWindow, ClaimOutputs{.passed_over = &passed_over});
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
                                                       const std::string& owner,
                                                       const std::vector<std::string>& passed_over) {
    ClaimedBatch out;
    if (queues.empty() || max == 0) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto jobs = claim_due(*this, **c, queues, now, ns, max, std::nullopt, ClaimOutputs{.owner = &owner, .epochs = &out.epochs, .passed_over = &passed_over});
    if (!jobs) return fail(std::move(jobs).error());
    out.jobs = std::move(*jobs);
    return out;
}

}  // namespace kestro::redis
