// Execution claims and the fence.
#include <vector>

#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::redis {

// Claims carry no expiry: a Running job's claim must outlive any run, however long, or orphan
// recovery could not tell its owner. purge_execution_claims drops those of ended jobs.
std::vector<std::int64_t> fresh_epochs(std::size_t count) {
    // Each epoch takes eight random bytes out of one buffer, so a batch asks for randomness once.
    // Epoch i is built from bytes i*8 to i*8+7.
    std::vector<std::uint8_t> raw(count * 8);
    fill_random(raw);
    std::vector<std::int64_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | raw[i * 8 + k];
        // The shift clears the sign bit, so an epoch is never negative and its decimal text has no
        // minus sign. Eight 0xFF bytes give 2^63-1, the largest int64; seven zero bytes and a 5
        // give 2.
        out[i] = static_cast<std::int64_t>(v >> 1);
    }
    return out;
}

std::int64_t fresh_epoch() { return fresh_epochs(1).front(); }

// The part of a claim's text that is known without its epoch. The trailing dot separates the time
// from the epoch, so the start for time 170 is not also a prefix of a claim taken at time 1700.
std::string claim_value_start(const std::string& owner, std::int64_t now) {
    return owner + ":" + std::to_string(now) + ".";
}

// Owner "w1" at time 1700 with epoch 42 gives "w1:1700.42". The scripts store and compare this
// text, so a change of format has to be made on both sides.
std::string claim_value(const std::string& owner, std::int64_t now, std::int64_t epoch) {
    return claim_value_start(owner, now) + std::to_string(epoch);
}

// Tries to claim all the jobs in one script call. The result has one element per id, in the order
// of job_ids: the new epoch, or none where the script did not take the claim.
Result<std::vector<std::optional<std::int64_t>>> take_execution_claims(const RedisStorage& s, Connection& c,
                                                                       const std::vector<std::string>& job_ids,
                                                                       const std::string& owner) {
    std::vector<std::optional<std::int64_t>> out;
    if (job_ids.empty()) return out;
    // One clock reading serves the whole batch, so its claims and their index entries carry the
    // same time.
    const std::int64_t now = now_ms();
    std::vector<std::int64_t> epochs;
    // The index key comes first and is followed by one claim key per job. The arguments start with
    // the time and then hold an id and a claim text per job, so job i has key 1+i and arguments
    // 1+2i and 2+2i, counted from 0.
    Argv keys{s.key({"exec_claims", "by_time"})};
    Argv args{std::to_string(now)};
    for (const auto& id : job_ids) {
        // The epoch is kept here as well as in the claim text, because the reply only says whether
        // a claim was taken, not with which epoch.
        epochs.push_back(fresh_epoch());
        keys.push_back(s.key({"exec_claim", id}));
        args.push_back(id);
        args.push_back(claim_value(owner, now, epochs.back()));
    }
    auto r = c.run(script("claim_execution"), keys, args);
    if (!r) return fail(std::move(r).error());
    // The results are matched to jobs by position, so a reply of another length is refused rather
    // than read out of step.
    if (!r->is_array() || r->elements.size() != job_ids.size())
        return fail(QueueError::Redis{"claim_execution: unexpected reply"});
    for (std::size_t i = 0; i < job_ids.size(); ++i) {
        if (r->elements[i].integer == 1)
            out.emplace_back(epochs[i]);
        else
            out.emplace_back();
    }
    return out;
}

namespace {

// Takes the claims of `job_ids` that have none, each with its index entry, in one script; each
// element is the new claim's epoch, or none where a claim was already there.
Result<std::vector<std::optional<std::int64_t>>> take_claims(const RedisStorage& s, const std::vector<std::string>& job_ids,
                                                             const std::string& owner) {
    // An empty batch succeeds without opening a connection.
    if (job_ids.empty()) return std::vector<std::optional<std::int64_t>>{};
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    return take_execution_claims(s, **c, job_ids, owner);
}

}  // namespace

Result<std::optional<std::int64_t>> RedisStorage::claim_execution(const std::string& job_id, const std::string& owner) {
    auto taken = take_claims(*this, {job_id}, owner);
    if (!taken) return fail(std::move(taken).error());
    // A successful call returns exactly one element per id, so front() exists here.
    return taken->front();
}

// Claims a job that the caller already holds as taken. The job's retry_count and started_at go to
// the script with the owner, to identify the run the claim is meant for.
Result<std::optional<std::int64_t>> RedisStorage::claim_taken(const Job& job, const std::string& owner) {
    // Without a start time there is no run to identify, so no claim is made and the server is not
    // asked.
    if (!job.started_at) return std::optional<std::int64_t>{};
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t now = now_ms();
    const std::int64_t epoch = fresh_epoch();
    auto r = (*c)->run(script("claim_taken"),
                       {key({"job", job.id}), key({"exec_claim", job.id}), key({"exec_claims", "by_time"})},
                       {job.id, std::to_string(now), claim_value(owner, now, epoch), owner,
                        std::to_string(job.retry_count), std::to_string(*job.started_at)});
    if (!r) return fail(std::move(r).error());
    if (r->type != Reply::Type::Integer) return fail(QueueError::Redis{"claim_taken: unexpected reply"});
    if (r->integer == 1) return std::optional<std::int64_t>(epoch);
    // Any integer but 1 means the claim was not made. That is a normal outcome for the caller, not
    // an error.
    return std::optional<std::int64_t>{};
}

Result<std::vector<std::optional<std::int64_t>>> RedisStorage::claim_execution_batch(
    const std::vector<std::string>& job_ids, const std::string& owner) {
    return take_claims(*this, job_ids, owner);
}

// Moves a claim from old_owner to new_owner under a new epoch, which is returned when the script
// answers 1. Any other answer gives none, and only a failed call gives an error.
Result<std::optional<std::int64_t>> RedisStorage::reclaim_execution(const std::string& job_id,
                                                                    const std::string& old_owner,
                                                                    const std::string& new_owner,
                                                                    std::optional<std::int64_t> owner_stale_before) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t epoch = fresh_epoch();
    // The old owner's worker row is among the keys so that the script can reach it in the same
    // step. A missing owner_stale_before is sent as empty text, which no number produces.
    auto r = (*c)->run(script("reclaim_execution"),
                       {key({"exec_claim", job_id}), key({"exec_claims", "by_time"}), key({"worker", old_owner})},
                       {job_id, old_owner, new_owner, std::to_string(now_ms()), std::to_string(epoch),
                        owner_stale_before ? std::to_string(*owner_stale_before) : std::string()});
    if (!r) return fail(std::move(r).error());
    if (r->type == Reply::Type::Integer && r->integer == 1) return std::optional<std::int64_t>(epoch);
    return std::optional<std::int64_t>{};
}

// With a namespace given, the job is looked up in it first, and a job not found there leaves the
// claim alone and still reports success. Without a namespace the claim is dropped by id alone.
Status RedisStorage::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return fail(std::move(job).error());
        if (!*job) return {};
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The claim and its by_time entry go together; an entry left behind would be read again by the
    // purge.
    KESTRO_TRY((*c)->pipeline({{"DEL", key({"exec_claim", job_id})}, {"ZREM", key({"exec_claims", "by_time"}), job_id}}));
    return {};
}

// Drops the claims indexed at or before the cutoff whose jobs are not Running, and returns how
// many it dropped.
Result<std::uint64_t> RedisStorage::purge_execution_claims(std::int64_t cutoff) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The old claims a batch per round trip, each batch out of the index before the next is read: no
    // call holds the server for a time that grows with the claims taken since the last purge.
    constexpr std::int64_t kBatch = 500;
    std::uint64_t removed = 0;
    while (true) {
        // The offset stays 0 because each pass takes its entries out of the index. With 1200 old
        // entries the passes read 500, 500 and 200.
        auto r = (*c)->command({"ZRANGEBYSCORE", key({"exec_claims", "by_time"}), "-inf", std::to_string(cutoff),
                                "LIMIT", "0", std::to_string(kBatch)});
        if (!r) return fail(std::move(r).error());
        auto ids = reply_strings(*r);
        if (!ids) return fail(std::move(ids).error());
        if (ids->empty()) break;
        // The claim of a job still Running is kept: purging it would hide the job from orphan recovery.
        // Its by_time entry goes, so the purge does not look at it again until the claim is rewritten.
        // Only the status is wanted: a running job's payload is not read, however large.
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(key({"job", id}));
        auto docs = get_jobs_without_payload(**c, keys);
        if (!docs) return fail(std::move(docs).error());
        std::vector<Argv> cmds;
        for (std::size_t i = 0; i < ids->size(); ++i) {
            // A job with no document, or with one that does not parse, counts as not running, so
            // its claim is dropped.
            bool running = false;
            if (i < docs->size() && (*docs)[i]) {
                auto job = Job::from_json(*(*docs)[i]);
                running = job && job->status == JobStatus::Running;
            }
            if (!running) {
                cmds.push_back({"DEL", key({"exec_claim", (*ids)[i]})});
                // Counts the claims dropped, not the index entries: a batch of 500 with 3 running
                // jobs adds 497, though all 500 entries leave the index.
                ++removed;
            }
            cmds.push_back({"ZREM", key({"exec_claims", "by_time"}), (*ids)[i]});
        }
        // This has to finish before the next read, or the same entries would come back.
        KESTRO_TRY((*c)->pipeline(cmds));
        // A short batch was the last one. If exactly 1000 entries are due, both batches are full
        // and the loop ends on the empty third read instead.
        if (static_cast<std::int64_t>(ids->size()) < kBatch) break;
    }
    return removed;
}

// Returns true when the fence refuses the caller, and false when the caller may go on. A failed
// call is an error and must not be taken for either answer.
Result<bool> RedisStorage::check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                                       std::optional<std::int64_t> epoch, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->run(fence_script(), {key({"job", job_id}), key({"exec_claim", job_id}), key({"exec_claims", "by_time"})},
                       {job_id, owner, std::to_string(attempt), std::to_string(now_ms()), "Running", ns.value_or(""),
                        optional_epoch_text(epoch)});
    if (!r) return fail(std::move(r).error());
    // Only an array that starts with the text "ok" passes. A reply of any other shape counts as a
    // refusal.
    const bool ok = r->is_array() && !r->elements.empty() && r->elements[0].is_string() && r->elements[0].str == "ok";
    return !ok;
}

}  // namespace kestro::redis
