// Opening the store, the key builder, and the job-record internals every other group uses: loading
// a job, archiving it, putting it back to Pending, deleting an archived job, the dependency check.
#include "core/storage/redis/redis_storage.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {
namespace {

// The width of one priority band. A time in milliseconds stays below it until the year 2286, so a
// job's scheduled time does not carry it into the next band.
constexpr std::int64_t kBand = 10'000'000'000'000;  // 10^13

// The enum's number is part of stored key names, so renumbering JobStatus would cut the store off
// from the index sets it already has.
std::string status_code(JobStatus s) { return std::to_string(static_cast<int>(s)); }

}  // namespace

// A lower score comes first. Priority 5 at time 1'700'000'000'000 gives 995 * 10^13 plus the time,
// 9'951'700'000'000'000; priority 6 at the same time is 10^13 lower and so goes ahead.
std::int64_t pending_score(std::int32_t priority, std::int64_t scheduled_at) {
    // Priorities outside 0 to 999 share the band of the nearest bound, which keeps the factor
    // below between 1 and 1000.
    const std::int64_t p = std::clamp<std::int64_t>(priority, 0, 999);
    // The product is at most 10^16 and fits easily; only an extreme scheduled_at could overflow
    // the sum, hence saturating_add.
    return saturating_add(scheduled_at, (1000 - p) * kBand);
}

std::string claim_owner(std::string_view value) {
    // The last colon, because an owner may hold colons itself: "host:12:1700.42" gives "host:12".
    // The tail is not checked here, so "a:b" gives "a" although claim_stamp finds no stamp in it.
    const auto colon = value.rfind(':');
    return std::string(colon == std::string_view::npos ? value : value.substr(0, colon));
}

namespace {

// The "{time}.{epoch}" tail of a claim value, split, when both parts are digits.
std::optional<std::pair<std::string_view, std::string_view>> claim_stamp(std::string_view value) {
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view tail = value.substr(colon + 1);
    const auto dot = tail.find('.');
    // Both sides of the dot must hold something: "w:.5" and "w:5." have no stamp.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == tail.size()) return std::nullopt;
    auto digits = [](std::string_view t) { return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    // The split is at the first dot, so a second one lands in the epoch part and fails here:
    // "w:1.2.3" leaves "2.3", which is not all digits.
    if (!digits(tail.substr(0, dot)) || !digits(tail.substr(dot + 1))) return std::nullopt;
    // Both views point into the caller's value, so they must be used or copied while it lives.
    return std::pair{tail.substr(0, dot), tail.substr(dot + 1)};
}

// The fence's owner and epoch as script arguments ("" where unknown).
std::pair<std::string, std::string> fence_args(const std::optional<EndingFence>& fence) {
    // No fence at all and a fence with neither part known come out the same: two empty strings.
    if (!fence) return {};
    return {fence->owner.value_or(""), optional_epoch_text(fence->epoch)};
}

}  // namespace

std::optional<std::string> claim_epoch(std::string_view value) {
    auto stamp = claim_stamp(value);
    if (!stamp) return std::nullopt;
    // Copied as text, not parsed: leading zeros survive, and an epoch too large for 64 bits is
    // still returned.
    return std::string(stamp->second);
}

std::optional<std::int64_t> claim_time(std::string_view value) {
    auto stamp = claim_stamp(value);
    if (!stamp) return std::nullopt;
    std::int64_t at = 0;
    const auto [end, ec] = std::from_chars(stamp->first.data(), stamp->first.data() + stamp->first.size(), at);
    // The part is known to be digits, so what can fail here is the range: a time above 2^63 - 1
    // gives none, while claim_epoch still answers for the same value.
    if (ec != std::errc{} || end != stamp->first.data() + stamp->first.size()) return std::nullopt;
    return at;
}

// Epoch 0 becomes "0", so it stays distinct from an absent epoch, which is the empty string.
std::string optional_epoch_text(std::optional<std::int64_t> epoch) { return epoch ? std::to_string(*epoch) : ""; }

// Hands out a store only after the URL has parsed, a connection has answered PING and the
// namespace indexes are in place; the first step that fails ends the opening.
Result<std::shared_ptr<RedisStorage>> RedisStorage::open(const std::string& url, const std::string& prefix,
                                                         std::size_t keep_idle) {
    auto endpoint = parse_redis_url(url);
    if (!endpoint) return fail(QueueError::Config{fmt::format("Redis connection error: {}", endpoint.error())});
    auto client = std::make_shared<Client>(std::move(*endpoint), keep_idle);
    {
        // Opened straight from the endpoint rather than leased from the client, and gone at the
        // end of this block, before the index build. The endpoint was moved into the client above,
        // so it is read back from there.
        auto conn = Connection::open(client->endpoint());
        if (!conn) {
            // Uses the bare message where the error is of this kind, else the error's general
            // text. The checks below do the same for Redis errors.
            const auto* other = conn.error().get<QueueError::Other>();
            return fail(QueueError::Config{other ? other->message : conn.error().message()});
        }
        auto pong = conn->command({"PING"});
        if (!pong) {
            const auto* r = pong.error().get<QueueError::Redis>();
            return fail(QueueError::Config{fmt::format("Redis ping failed: {}", r ? r->message : pong.error().message())});
        }
    }
    // The constructor is private, which std::make_shared could not call.
    auto store = std::shared_ptr<RedisStorage>(new RedisStorage(std::move(client), prefix));
    // A store written by an earlier build has only the shared pending indexes, which takes no longer
    // read: its waiting jobs must be in their namespaces' indexes before this process takes any.
    if (auto indexed = index_pending_by_namespace(*store); !indexed) {
        const auto* r = indexed.error().get<QueueError::Redis>();
        return fail(QueueError::Config{
            fmt::format("Redis pending index build failed: {}", r ? r->message : indexed.error().message())});
    }
    return store;
}

// The prefix goes in front without a separator and so must bring its own: "kestro:" with the parts
// "job" and "42" gives "kestro:job:42". Parts are not escaped, so a colon inside one stays as it
// is.
std::string RedisStorage::key(std::initializer_list<std::string_view> parts) const {
    std::string out = prefix_;
    bool first = true;
    for (std::string_view p : parts) {
        if (!first) out.push_back(':');
        out.append(p);
        first = false;
    }
    return out;
}

namespace {
// The length keeps the cases apart: no namespace is "-", a namespace called "-" is "1:-", and an
// empty one is "0:".
std::string ns_part(const Namespace& ns) { return ns ? fmt::format("{}:{}", ns->size(), *ns) : std::string("-"); }
}  // namespace

std::string RedisStorage::unique_key(const Namespace& ns, std::string_view unique) const {
    return key({"jobs", "unique", ns_part(ns), unique});
}

std::string RedisStorage::namespace_pending_key(std::string_view queue, const Namespace& ns) const {
    // The namespace first, length-prefixed, so no queue name can make two of these keys meet.
    return key({"pending_ns", ns_part(ns), queue});
}

std::string RedisStorage::debounce_index_key(const Namespace& ns, std::string_view debounce) const {
    return key({"jobs", "debounce", ns_part(ns), debounce});
}

// A missing job is an empty optional, not an error; errors are left for a failed read or a
// document that does not parse. The exact text is kept beside the job because finalize_job and
// move_to_pending need it as `read_text`, to tell whether the document has changed since.
Result<std::optional<RedisStorage::Loaded>> RedisStorage::load_live(Connection& c, const std::string& id) const {
    auto text = c.get_text(key({"job", id}));
    if (!text) return fail(std::move(text).error());
    if (!*text) return std::optional<Loaded>{};
    auto job = Job::from_json(**text);
    if (!job) return fail(std::move(job).error());
    // The text is moved out only now, after the parse has read it.
    return std::optional<Loaded>(Loaded{std::move(**text), std::move(*job)});
}

Result<std::optional<Job>> RedisStorage::load_live_job(Connection& c, const std::string& id) const {
    auto loaded = load_live(c, id);
    if (!loaded) return fail(std::move(loaded).error());
    if (!*loaded) return std::optional<Job>{};
    return std::optional<Job>(std::move((*loaded)->job));
}

Result<std::optional<Job>> RedisStorage::load_archived_job(Connection& c, const std::string& id) const {
    auto text = c.get_text(key({"archived", id}));
    if (!text) return fail(std::move(text).error());
    if (!*text) return std::optional<Job>{};
    auto job = Job::from_json(**text);
    if (!job) return fail(std::move(job).error());
    // The stored document can still carry the key, but archiving took the job out of that debounce
    // index, so callers get the job without it.
    job->debounce_key.reset();
    return std::optional<Job>(std::move(*job));
}

// Sends the call that finalize_call builds and hands the script's answer on as it is. A refusal
// such as "changed" is therefore a successful Result, and the caller must compare the text before
// taking the job as archived.
Result<std::string> RedisStorage::finalize_job(Connection& c, const std::string& read_text, const Job& ended,
                                               JobStatus previous, const FinalizeExtras& extras) const {
    auto call = finalize_call(read_text, ended, previous, extras);
    if (!call) return fail(std::move(call).error());
    auto r = c.run(script("finalize_job"), call->keys, call->args);
    if (!r) return fail(std::move(r).error());
    if (!r->is_string()) return fail(QueueError::Redis{"finalize_job: unexpected reply"});
    return r->str;
}

namespace {

// Calls per finalize_jobs call: bounds how long one script holds the server.
constexpr std::size_t kFinalizeBatch = 64;

}  // namespace

Result<std::vector<Reply>> finalize_each(Connection& c, const std::vector<Connection::ScriptCall>& calls) {
    // Each batch names every key once (the shared indexes are most of a job's keys) and gives each
    // call its keys as positions among them.
    std::vector<Connection::ScriptCall> batches;
    // 150 calls make batches of 64, 64 and 22; no calls make no batch.
    for (std::size_t start = 0; start < calls.size(); start += kFinalizeBatch) {
        const std::size_t end = std::min(calls.size(), start + kFinalizeBatch);
        Connection::ScriptCall batch;
        // The views point at the key strings inside `calls`, which stay put, and not at the copies
        // in batch.keys, which can move as that vector grows.
        std::unordered_map<std::string_view, std::size_t> position;
        // The layout the script reads: the number of calls, then for each call its key count, its
        // argument count, its key positions and its arguments.
        batch.args.push_back(std::to_string(end - start));
        for (std::size_t i = start; i < end; ++i) {
            const auto& call = calls[i];
            batch.args.push_back(std::to_string(call.keys.size()));
            batch.args.push_back(std::to_string(call.args.size()));
            for (const auto& k : call.keys) {
                // Positions start at 1, as Lua's KEYS does. Two calls with keys a, b and c, b give
                // the batch keys a, b, c and the positions 1 2 and 3 2.
                auto [it, fresh] = position.try_emplace(k, batch.keys.size() + 1);
                if (fresh) batch.keys.push_back(k);
                batch.args.push_back(std::to_string(it->second));
            }
            batch.args.insert(batch.args.end(), call.args.begin(), call.args.end());
        }
        batches.push_back(std::move(batch));
    }
    auto replies = c.run_each(script("finalize_jobs"), batches);
    if (!replies) return fail(std::move(replies).error());
    std::vector<Reply> out;
    out.reserve(calls.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
        // Works out the batch's size again: for the third batch of 150 calls it is min(64, 150 -
        // 128) = 22.
        const std::size_t n = std::min(kFinalizeBatch, calls.size() - b * kFinalizeBatch);
        Reply& r = (*replies)[b];
        // The count must match, or the answers could not be lined up with their calls. An element
        // that is itself an error passes through as that one call's answer.
        if (r.is_array() && r.elements.size() == n) {
            for (auto& e : r.elements) out.push_back(std::move(e));
            continue;
        }
        // The batch as a whole failed (or answered something else): so did each of its calls.
        Reply failed{.type = Reply::Type::Error,
                     .str = r.type == Reply::Type::Error ? r.str : "finalize_jobs: unexpected reply"};
        // One copy per call keeps the result as long as `calls`, so callers can pair the two by
        // index.
        for (std::size_t i = 0; i < n; ++i) out.push_back(failed);
    }
    return out;
}

namespace {

// An ended job's archive time (its completed_at, else now) and its expiry score ("" without a
// result time-to-live, or when the sum overflows).
std::pair<std::int64_t, std::string> archive_scores(const Job& ended) {
    const std::int64_t archived_at = ended.completed_at.value_or(now_ms());
    std::string expiry;
    // A time-to-live of 0 still counts as one: the expiry is then the archive time itself.
    if (ended.result_ttl_ms) {
        std::int64_t sum = 0;
        if (!__builtin_add_overflow(archived_at, *ended.result_ttl_ms, &sum)) expiry = std::to_string(sum);
    }
    return {archived_at, std::move(expiry)};
}

}  // namespace

// Only appends commands; nothing is sent here. The indexes touched must stay in step with the keys
// in finalize_call: one added there and not here would leave stale entries behind jobs archived
// this way. The cancel request, the unique key and dead letters are not handled here.
void RedisStorage::archive_writes(std::vector<Argv>& cmds, const Job& ended, JobStatus previous, std::string json) const {
    const std::string& id = ended.id;
    const auto [archived_at, expiry] = archive_scores(ended);
    cmds.push_back({"DEL", key({"job", id}), key({"job_steps", id}), key({"exec_claim", id})});
    // Takes the previous status because `ended` already carries the final one: a job going from
    // Running to Complete sits in the Running set.
    cmds.push_back({"SREM", key({"jobs", "status", status_code(previous)}), id});
    cmds.push_back({"SREM", key({"jobs", "by_queue", ended.queue}), id});
    cmds.push_back({"SREM", key({"jobs", "by_task", ended.task_name}), id});
    cmds.push_back({"ZREM", key({"jobs", "all"}), id});
    if (previous == JobStatus::Pending) {
        cmds.push_back({"ZREM", key({"queue", ended.queue, "pending"}), id});
        cmds.push_back({"ZREM", namespace_pending_key(ended.queue, ended.namespace_), id});
    }
    if (ended.debounce_key) cmds.push_back({"ZREM", debounce_index_key(ended.namespace_, *ended.debounce_key), id});
    // Only a job with an expiry was filed for the expiry sweep (its expiry never changes).
    if (ended.expires_at) cmds.push_back({"ZREM", key({"jobs", "expiry"}), id});
    cmds.push_back({"ZREM", key({"exec_claims", "by_time"}), id});
    cmds.push_back({"SET", key({"archived", id}), std::move(json)});
    cmds.push_back({"SADD", key({"archived", "status", status_code(ended.status)}), id});
    cmds.push_back({"SADD", key({"archived", "by_queue", ended.queue}), id});
    cmds.push_back({"ZADD", key({"archived", "all"}), std::to_string(archived_at), id});
    // Without an expiry the job is not filed in this index at all, rather than filed with a
    // made-up score.
    if (!expiry.empty()) cmds.push_back({"ZADD", key({"archived", "expiry"}), expiry, id});
    subscription_backlog_keys(*this, cmds, ended, ended.status);
}

// Only builds the call; the server is not contacted. Documents that cannot be written as JSON fail
// here, before a script could have changed something.
Result<Connection::ScriptCall> RedisStorage::finalize_call(const std::string& read_text, const Job& ended,
                                                           JobStatus previous, const FinalizeExtras& extras) const {
    auto json = ended.to_json();
    if (!json) return fail(std::move(json).error());
    // These stay empty without a dead letter, and are passed on empty to keep their places in the
    // lists below.
    std::string dlq_json, dlq_key, dlq_score, dlq_id;
    if (extras.dead_letter) {
        auto d = extras.dead_letter->to_json();
        if (!d) return fail(std::move(d).error());
        dlq_json = std::move(*d);
        dlq_id = extras.dead_letter->id;
        dlq_key = key({"dlq", dlq_id});
        dlq_score = std::to_string(extras.dead_letter->failed_at);
    }
    const auto [archived_at, expiry] = archive_scores(ended);
    const std::string& id = ended.id;
    // The script knows its keys by position, so the order is fixed and an absent key leaves an
    // empty string in its place. With or without a debounce key in seventh place, the job's steps
    // are the eighth.
    Argv keys{key({"job", id}),
              key({"jobs", "status", status_code(previous)}),
              key({"jobs", "by_queue", ended.queue}),
              key({"jobs", "by_task", ended.task_name}),
              key({"jobs", "all"}),
              key({"queue", ended.queue, "pending"}),
              ended.debounce_key ? debounce_index_key(ended.namespace_, *ended.debounce_key) : std::string(),
              key({"job_steps", id}),
              key({"exec_claim", id}),
              key({"exec_claims", "by_time"}),
              key({"archived", id}),
              key({"archived", "status", status_code(ended.status)}),
              key({"archived", "by_queue", ended.queue}),
              key({"archived", "all"}),
              key({"archived", "expiry"}),
              key({"jobs", "cancel_requested"}),
              ended.unique_key ? unique_key(ended.namespace_, *ended.unique_key) : std::string(),
              dlq_key,
              key({"dlq", "all"}),
              ended.expires_at ? key({"jobs", "expiry"}) : std::string()};
    // Also read by position. `read_text` goes along so that the script can compare it with the
    // stored document, and the previous status so that it knows which state the job is leaving.
    Argv args{id,
              read_text,
              std::move(*json),
              status_code(previous),
              std::to_string(archived_at),
              expiry,
              fence_args(extras.fence).first,
              fence_args(extras.fence).second,
              extras.drop_cancel_request ? "1" : "0",
              dlq_json,
              dlq_score,
              dlq_id};
    // Writes beyond the fixed lists travel inside the same script call, so that they are made
    // together with the ending instead of in a later command that could fail on its own.
    std::vector<Argv> writes;
    // The shared pending index is one of the script's own keys; only a Pending job is in either.
    if (previous == JobStatus::Pending) writes.push_back({"ZREM", namespace_pending_key(ended.queue, ended.namespace_), id});
    subscription_backlog_keys(*this, writes, ended, ended.status);
    if (extras.metric) {
        auto m = extras.metric->to_json();
        if (!m) return fail(std::move(m).error());
        append_metric_writes(*this, writes, *extras.metric, std::move(*m));
    }
    // Comes last, once the fixed keys and arguments are complete: the extra writes go behind them
    // and do not shift their positions.
    append_writes(writes, keys, args);
    return Connection::ScriptCall{std::move(keys), std::move(args)};
}

// The counterpart of finalize_job for a job that stays live: one script call that checks
// `read_text` and the fence, then rewrites the document and its indexes. As there, a refusal comes
// back as text in a successful Result.
Result<std::string> RedisStorage::move_to_pending(Connection& c, const std::string& read_text, const Job& pending,
                                                  JobStatus previous, bool drop_claim,
                                                  const std::optional<EndingFence>& fence,
                                                  bool drop_cancel_request) const {
    auto json = pending.to_json();
    if (!json) return fail(std::move(json).error());
    const std::string& id = pending.id;
    // Two status sets are passed, the one the job leaves and the one it enters; "0" is the code of
    // Pending and must match status_code(JobStatus::Pending).
    Argv keys{key({"job", id}),
              key({"jobs", "status", status_code(previous)}),
              key({"jobs", "status", "0"}),
              key({"queue", pending.queue, "pending"}),
              pending.debounce_key ? debounce_index_key(pending.namespace_, *pending.debounce_key) : std::string(),
              key({"exec_claim", id}),
              key({"exec_claims", "by_time"}),
              key({"jobs", "cancel_requested"})};
    Argv args{id,
              read_text,
              std::move(*json),
              std::to_string(pending_score(pending.priority, pending.scheduled_at)),
              std::to_string(pending.created_at),
              drop_claim ? "1" : "0",
              fence_args(fence).first,
              fence_args(fence).second,
              drop_cancel_request ? "1" : "0"};
    // args[3] is the pending score computed above. Using it again gives the job the same score in
    // the namespace's index as in the shared one; an argument inserted before it would break this.
    std::vector<Argv> writes{{"ZADD", namespace_pending_key(pending.queue, pending.namespace_), args[3], id}};
    subscription_backlog_keys(*this, writes, pending, JobStatus::Pending);
    // The expiry sweep leaves out the jobs it found taken: one back in Pending is filed again.
    if (pending.expires_at) writes.push_back({"ZADD", key({"jobs", "expiry"}), std::to_string(*pending.expires_at), id});
    append_writes(writes, keys, args);
    auto r = c.run(script("move_to_pending"), keys, args);
    if (!r) return fail(std::move(r).error());
    if (!r->is_string()) return fail(QueueError::Redis{"move_to_pending: unexpected reply"});
    return r->str;
}

// Expects the job as archived, since its status and queue name the sets it is removed from. These
// commands do nothing where the entry is already gone, so a call that failed part way can be
// repeated.
Status RedisStorage::delete_archived_job(Connection& c, const Job& job, bool drop_errors) const {
    const std::string& id = job.id;
    std::vector<Argv> cmds{{"DEL", key({"archived", id})},
                           {"SREM", key({"archived", "status", status_code(job.status)}), id},
                           {"SREM", key({"archived", "by_queue", job.queue}), id},
                           {"ZREM", key({"archived", "all"}), id},
                           {"ZREM", key({"archived", "expiry"}), id},
                           {"DEL", key({"job", id, "depends_on"})},
                           {"DEL", key({"job", id, "dependents"})}};
    // A job an earlier build ended kept its entry in the expiry sweep's index: it goes with the job.
    if (job.expires_at) cmds.push_back({"ZREM", key({"jobs", "expiry"}), id});
    // Otherwise the error records outlive the job.
    if (drop_errors) {
        cmds.push_back({"DEL", key({"job_errors", id})});
        cmds.push_back({"ZREM", key({"errors", "by_time"}), id});
    }
    KESTRO_TRY(c.pipeline(cmds));
    // Runs only after the pipeline has succeeded. The job's id goes with the key, as a later job
    // may hold the same unique key by now.
    if (job.unique_key)
        KESTRO_TRY(c.run(script("release_unique_key"), {unique_key(job.namespace_, *job.unique_key)}, {id}));
    return {};
}

// Stops at the first dependency that cannot be accepted; an empty list passes without a read. A
// dependency in another namespace gets the same answer as a missing one.
Status RedisStorage::check_dependencies(Connection& c, const std::vector<std::string>& deps, const Namespace& ns,
                                        const std::unordered_map<std::string, Namespace>* batch) const {
    const auto refuse = [] { return fail(QueueError::DependencyNotFound{"dependency not found or already dead/cancelled"}); };
    for (const auto& dep : deps) {
        if (batch != nullptr) {
            // Jobs enqueued in the same batch may not be stored yet, so they are looked up in the
            // caller's map first; one found there needs only the right namespace.
            if (auto it = batch->find(dep); it != batch->end()) {
                if (it->second != ns) return refuse();
                continue;
            }
        }
        // The live record is read before the archived one because jobs move in that direction: one
        // that ends between the two reads is still found in the archive, while the opposite order
        // could miss it in both places.
        auto live = load_live_job(c, dep);
        if (!live) return fail(std::move(live).error());
        if (*live) {
            const Job& j = **live;
            if (j.status == JobStatus::Dead || j.status == JobStatus::Cancelled || j.namespace_ != ns) return refuse();
            continue;
        }
        auto archived = load_archived_job(c, dep);
        if (!archived) return fail(std::move(archived).error());
        // Of the archived jobs only a Complete one will do: the other final states can no longer
        // turn into a success that the new job could wait for.
        if (!*archived || (*archived)->status != JobStatus::Complete || (*archived)->namespace_ != ns) return refuse();
    }
    return {};
}

// There is no schema to change, so this only reports that fact and does not contact the server.
Result<MigrationReport> RedisStorage::migrate() {
    MigrationReport report;
    report.schemaless = true;
    return report;
}

// Answers without asking the server, since migrate() has nothing to apply.
Result<bool> RedisStorage::is_migrated() { return true; }

}  // namespace kestro::redis
