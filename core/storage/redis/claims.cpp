// Execution claims and the fence.
#include <array>

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::redis {
namespace {

// Claims carry no expiry: a Running job's claim must outlive any run, however long, or orphan
// recovery could not tell its owner. purge_execution_claims drops those of ended jobs.
std::int64_t fresh_epoch() {
    std::array<std::uint8_t, 8> raw{};
    fill_random(raw);
    std::uint64_t v = 0;
    for (auto b : raw) v = (v << 8) | b;
    return static_cast<std::int64_t>(v >> 1);
}

std::string claim_value(const std::string& owner, std::int64_t now, std::int64_t epoch) {
    return owner + ":" + std::to_string(now) + "." + std::to_string(epoch);
}

}  // namespace

Result<std::optional<std::int64_t>> RedisStorage::claim_execution(const std::string& job_id, const std::string& owner) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t now = now_ms();
    const std::int64_t epoch = fresh_epoch();
    auto r = (*c)->command({"SET", key({"exec_claim", job_id}), claim_value(owner, now, epoch), "NX"});
    if (!r) return fail(std::move(r).error());
    if (r->is_nil()) return std::optional<std::int64_t>{};
    KESTRO_TRY((*c)->command({"ZADD", key({"exec_claims", "by_time"}), std::to_string(now), job_id}));
    return std::optional<std::int64_t>(epoch);
}

Result<std::vector<std::optional<std::int64_t>>> RedisStorage::claim_execution_batch(
    const std::vector<std::string>& job_ids, const std::string& owner) {
    std::vector<std::optional<std::int64_t>> out;
    if (job_ids.empty()) return out;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t now = now_ms();
    std::vector<std::int64_t> epochs;
    std::vector<Argv> sets;
    for (const auto& id : job_ids) {
        epochs.push_back(fresh_epoch());
        sets.push_back({"SET", key({"exec_claim", id}), claim_value(owner, now, epochs.back()), "NX"});
    }
    auto replies = (*c)->pipeline(sets);
    if (!replies) return fail(std::move(replies).error());
    std::vector<Argv> adds;
    for (std::size_t i = 0; i < replies->size() && i < job_ids.size(); ++i) {
        if ((*replies)[i].is_nil()) {
            out.emplace_back();
        } else {
            out.emplace_back(epochs[i]);
            adds.push_back({"ZADD", key({"exec_claims", "by_time"}), std::to_string(now), job_ids[i]});
        }
    }
    if (!adds.empty()) KESTRO_TRY((*c)->pipeline(adds));
    return out;
}

Result<std::optional<std::int64_t>> RedisStorage::reclaim_execution(const std::string& job_id,
                                                                    const std::string& old_owner,
                                                                    const std::string& new_owner) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t epoch = fresh_epoch();
    auto r = (*c)->run(script("reclaim_execution"), {key({"exec_claim", job_id}), key({"exec_claims", "by_time"})},
                       {job_id, old_owner, new_owner, std::to_string(now_ms()), std::to_string(epoch)});
    if (!r) return fail(std::move(r).error());
    if (r->type == Reply::Type::Integer && r->integer == 1) return std::optional<std::int64_t>(epoch);
    return std::optional<std::int64_t>{};
}

Status RedisStorage::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return fail(std::move(job).error());
        if (!*job) return {};
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    KESTRO_TRY((*c)->pipeline({{"DEL", key({"exec_claim", job_id})}, {"ZREM", key({"exec_claims", "by_time"}), job_id}}));
    return {};
}

Result<std::uint64_t> RedisStorage::purge_execution_claims(std::int64_t cutoff) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"ZRANGEBYSCORE", key({"exec_claims", "by_time"}), "-inf", std::to_string(cutoff)});
    if (!r) return fail(std::move(r).error());
    auto ids = reply_strings(*r);
    if (!ids) return fail(std::move(ids).error());
    if (ids->empty()) return std::uint64_t{0};
    // The claim of a job still Running is kept: purging it would hide the job from orphan recovery.
    // Its by_time entry goes, so the purge does not look at it again until the claim is rewritten.
    Argv mget{"MGET"};
    for (const auto& id : *ids) mget.push_back(key({"job", id}));
    auto docs = (*c)->command(mget);
    if (!docs) return fail(std::move(docs).error());
    std::vector<Argv> cmds;
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const Reply* doc = docs->is_array() && i < docs->elements.size() ? &docs->elements[i] : nullptr;
        bool running = false;
        if (doc != nullptr && doc->is_string()) {
            auto job = Job::from_json(doc->str);
            running = job && job->status == JobStatus::Running;
        }
        if (!running) {
            cmds.push_back({"DEL", key({"exec_claim", (*ids)[i]})});
            ++removed;
        }
        cmds.push_back({"ZREM", key({"exec_claims", "by_time"}), (*ids)[i]});
    }
    KESTRO_TRY((*c)->pipeline(cmds));
    return removed;
}

Result<bool> RedisStorage::check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                                       std::optional<std::int64_t> epoch, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->run(fence_script(), {key({"job", job_id}), key({"exec_claim", job_id}), key({"exec_claims", "by_time"})},
                       {job_id, owner, std::to_string(attempt), std::to_string(now_ms()), "Running", ns.value_or(""),
                        optional_epoch_text(epoch)});
    if (!r) return fail(std::move(r).error());
    const bool ok = r->is_array() && !r->elements.empty() && r->elements[0].is_string() && r->elements[0].str == "ok";
    return !ok;
}

}  // namespace kestro::redis
