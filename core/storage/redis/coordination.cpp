// Queue pauses, rate limits, circuit breakers, settings, locks and the worker registry.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/storage/redis/index_backfill.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::redis {
namespace {

// Reads the answer of a script that reports success as 1. A reply of another type counts as false,
// not as an error.
bool replied_one(const Reply& r) { return r.type == Reply::Type::Integer && r.integer == 1; }

// Formats a double so the server reads back the same value.
std::string number_text(double v) { return fmt::format("{}", v); }

}  // namespace

// ---- pauses, rate limits, breakers ------------------------------------------------------------

Status RedisStorage::pause_queue(const std::string& queue) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // Paused queues are members of one set, so pausing a queue twice changes nothing, and a single
    // resume undoes both.
    KESTRO_TRY((*c)->command({"SADD", key({"queues", "paused"}), queue}));
    return {};
}

Status RedisStorage::resume_queue(const std::string& queue) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    KESTRO_TRY((*c)->command({"SREM", key({"queues", "paused"}), queue}));
    return {};
}

Result<std::vector<std::string>> RedisStorage::list_paused_queues() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return read_members(**c, {"SMEMBERS", key({"queues", "paused"})});
}

// The script does the whole step on the server, so callers sharing a bucket cannot both act on the
// same old count. False means that no token was granted.
Result<bool> RedisStorage::acquire_rate_limit_token(const std::string& bucket, double max_tokens, double refill_rate) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The time is this process's clock, not the server's. The rates go through number_text because
    // std::to_string keeps six decimals: a refill rate of 0.0000001 would arrive as 0.000000.
    auto r = (*c)->run(script("token_bucket"), {key({"rate_limit", bucket})},
                       {std::to_string(now_ms()), number_text(max_tokens), number_text(refill_rate), bucket});
    if (!r) return fail(std::move(r).error());
    return replied_one(*r);
}

// Gives back a token taken by acquire_rate_limit_token, under the same bucket key. False means
// that the script did not report a return.
Result<bool> RedisStorage::return_rate_limit_token(const std::string& bucket) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->run(script("token_return"), {key({"rate_limit", bucket})}, {std::to_string(now_ms())});
    if (!r) return fail(std::move(r).error());
    return replied_one(*r);
}

Result<std::optional<CircuitBreakerState>> RedisStorage::get_circuit_breaker(const std::string& task_name) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"GET", key({"cb", task_name})});
    if (!r) return fail(std::move(r).error());
    // A task with no stored breaker gives none. A record that is there but does not parse is an
    // error, so damage is not mistaken for absence.
    if (!r->is_string()) return std::optional<CircuitBreakerState>{};
    auto state = CircuitBreakerState::from_json(r->str);
    if (!state) return fail(std::move(state).error());
    return std::optional<CircuitBreakerState>(std::move(*state));
}

// Takes the names from the cb:all index and then reads each record in its own round trip, so the
// list is not a snapshot of one moment.
Result<std::vector<CircuitBreakerState>> RedisStorage::list_circuit_breakers() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto names = read_members(**c, {"SMEMBERS", key({"cb", "all"})});
    if (!names) return fail(std::move(names).error());
    std::vector<CircuitBreakerState> out;
    for (const auto& name : *names) {
        auto r = (*c)->command({"GET", key({"cb", name})});
        if (!r) return fail(std::move(r).error());
        // A name whose record is gone is left out, while a record that does not parse fails the
        // whole listing.
        if (!r->is_string()) continue;
        auto state = CircuitBreakerState::from_json(r->str);
        if (!state) return fail(std::move(state).error());
        out.push_back(std::move(*state));
    }
    return out;
}

namespace {

// Bounds the retries of update_circuit_breaker, so that a breaker under constant change ends in an
// error and not in an endless loop.
constexpr int kBreakerAttempts = 64;

// A random count below `bound` (> 0), for retry pauses.
std::int64_t random_below(std::int64_t bound) {
    // Four random bytes form a 32-bit number that is reduced modulo the bound. A bound of 0 would
    // divide by zero, so callers must pass a positive one.
    std::array<std::uint8_t, 4> raw{};
    fill_random(raw);
    std::uint32_t v = 0;
    for (auto b : raw) v = (v << 8) | b;
    return static_cast<std::int64_t>(v % static_cast<std::uint32_t>(bound));
}

// The stored form of a breaker, refused where the store cannot keep it faithfully.
Result<std::string> breaker_document(const CircuitBreakerState& state) {
    // "cb:all" is the index of breaker names; a task of that name would overwrite it.
    if (state.task_name == "all")
        return fail(QueueError::Config{"circuit breaker task name 'all' is reserved by the Redis store"});
    // Stored as null, a non-finite rate would make every later read of the breaker fail.
    if (!std::isfinite(state.half_open_success_rate))
        return fail(QueueError::Config{fmt::format("circuit breaker half_open_success_rate must be finite, got {}",
                                                   state.half_open_success_rate)});
    return state.to_json();
}

}  // namespace

Status RedisStorage::save_circuit_breaker(const CircuitBreakerState& state) {
    // The document is checked before connecting, so a breaker that is refused costs no round trip.
    auto json = breaker_document(state);
    if (!json) return fail(std::move(json).error());
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The index entry goes with the record because list_circuit_breakers finds breakers through
    // cb:all alone. Adding a name that is already there changes nothing.
    KESTRO_TRY((*c)->pipeline({{"SET", key({"cb", state.task_name}), *json}, {"SADD", key({"cb", "all"}), state.task_name}}));
    return {};
}

// Read under WATCH and written in MULTI/EXEC: a change another client makes in between aborts the
// write, and the change is worked out again on the new record, after a short random pause so that
// writers racing on one breaker (every failure of a busy task) do not keep aborting each other.
Status RedisStorage::update_circuit_breaker(const std::string& task_name, const BreakerChange& change) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string record_key = key({"cb", task_name});
    for (int i = 0; i < kBreakerAttempts; ++i) {
        // The first try does not wait. The bound then doubles from 200 microseconds at i = 1 to
        // 6400 at i = 6 and stays there, so all 63 pauses together stay under 0.38 seconds.
        if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(random_below(100 << std::min(i, 6))));
        // WATCH must come before GET. In the other order, a change made between the two would go
        // unnoticed and be overwritten.
        KESTRO_TRY((*c)->command({"WATCH", record_key}));
        auto r = (*c)->command({"GET", record_key});
        if (!r) return fail(std::move(r).error());
        // The record stays empty when none is stored, and the change is called with it all the
        // same, so it can create the breaker by filling it in.
        std::optional<CircuitBreakerState> record;
        if (r->is_string()) {
            auto state = CircuitBreakerState::from_json(r->str);
            if (!state) return fail(std::move(state).error());
            record = std::move(*state);
        }
        // The change may run up to 64 times, each time on a record just read, so it must not keep
        // effects from an earlier run. Returning false or leaving the record empty means there is
        // nothing to write.
        if (!change(record) || !record) {
            // The watch belongs to the connection. Left in place, it could abort a later
            // transaction that has nothing to do with this breaker.
            KESTRO_TRY((*c)->command({"UNWATCH"}));
            return {};
        }
        auto json = breaker_document(*record);
        if (!json) return fail(std::move(json).error());
        auto written = (*c)->transaction({{"SET", record_key, *json}, {"SADD", key({"cb", "all"}), task_name}});
        if (!written) return fail(std::move(written).error());
        // A false result means that EXEC was aborted by another client's write, so the loop reads
        // the record again. The transaction itself ends the watch either way.
        if (*written) return {};
    }
    return fail(QueueError::Redis{fmt::format("update_circuit_breaker: breaker {} kept changing; gave up after {} attempts",
                                              task_name, kBreakerAttempts)});
}

// ---- settings ---------------------------------------------------------------------------------

Result<std::optional<std::string>> RedisStorage::get_setting(const std::string& k) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"HGET", key({"dashboard", "settings"}), k});
    if (!r) return fail(std::move(r).error());
    return reply_optional_string(*r);
}

Status RedisStorage::set_setting(const std::string& k, const std::string& value) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    KESTRO_TRY((*c)->command({"HSET", key({"dashboard", "settings"}), k, value}));
    return {};
}

// Writes the value only if the setting still is what the caller expects, where an empty optional
// means that the setting should not exist. The comparison and the write are one script, so two
// callers with the same expectation cannot both win.
Result<bool> RedisStorage::set_setting_if(const std::string& k, const std::optional<std::string>& expected,
                                          const std::string& value) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->run(script("setting_if"), {key({"dashboard", "settings"})},
                       {k, expected ? "1" : "0", expected.value_or(""), value});
    if (!r) return fail(std::move(r).error());
    return replied_one(*r);
}

Result<bool> RedisStorage::delete_setting(const std::string& k) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"HDEL", key({"dashboard", "settings"}), k});
    if (!r) return fail(std::move(r).error());
    auto n = reply_integer(*r);
    if (!n) return fail(std::move(n).error());
    // HDEL answers with the number of fields it removed, so deleting a setting that does not exist
    // returns false.
    return *n > 0;
}

Result<std::unordered_map<std::string, std::string>> RedisStorage::list_settings() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto flat = read_members(**c, {"HGETALL", key({"dashboard", "settings"})});
    if (!flat) return fail(std::move(flat).error());
    std::unordered_map<std::string, std::string> out;
    // HGETALL arrives as a flat list of names and values in turn: {a, 1, b, 2} becomes a=1 and
    // b=2. The i + 1 bound keeps an unpaired last element from being read past the end.
    for (std::size_t i = 0; i + 1 < flat->size(); i += 2) out[(*flat)[i]] = (*flat)[i + 1];
    return out;
}

// ---- locks ------------------------------------------------------------------------------------

Result<bool> RedisStorage::acquire_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t now = now_ms();
    // The lease end is an absolute time: at 1000 with a ttl of 30000 it is 31000. The saturating
    // sum keeps a huge ttl at the largest int64 instead of overflowing to a time in the past.
    const std::string until = std::to_string(saturating_add(now, ttl_ms));
    // The script takes its inputs by position, and here the plain lock name is the second key,
    // between the lock's hash and the expiry index. In extend_lock and release_lock it is an
    // argument instead.
    auto r = (*c)->run(script("lock_acquire"), {key({"lock", lock_name}), lock_name, key({"locks", "expiry"})},
                       {owner_id, std::to_string(now), until, std::to_string(now)});
    if (!r) return fail(std::move(r).error());
    return replied_one(*r);
}

// Sends owner_id with the request so that the script can tell the holder from others. False means
// the lease was not extended, and the caller should not go on as if it held the lock.
Result<bool> RedisStorage::extend_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->run(script("lock_extend"), {key({"lock", lock_name}), key({"locks", "expiry"})},
                       {owner_id, std::to_string(saturating_add(now_ms(), ttl_ms)), lock_name});
    if (!r) return fail(std::move(r).error());
    return replied_one(*r);
}

Result<bool> RedisStorage::release_lock(const std::string& lock_name, const std::string& owner_id) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The expiry index is passed along with the lock's hash so that both can change in one step;
    // the sweep finds locks through that index.
    auto r = (*c)->run(script("lock_release"), {key({"lock", lock_name}), key({"locks", "expiry"})},
                       {owner_id, lock_name});
    if (!r) return fail(std::move(r).error());
    return replied_one(*r);
}

// Reports the lock as stored. The lease is not compared with the clock, so a caller that wants to
// know whether the lock is still held has to look at expires_at.
Result<std::optional<LockInfo>> RedisStorage::get_lock_info(const std::string& lock_name) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto flat = read_members(**c, {"HGETALL", key({"lock", lock_name})});
    if (!flat) return fail(std::move(flat).error());
    // HGETALL on a key that does not exist gives an empty list, which here means that there is no
    // such lock.
    if (flat->empty()) return std::optional<LockInfo>{};
    LockInfo info{};
    // Set before the fields are read, so the name is filled in even if the hash has no lock_name
    // field.
    info.lock_name = lock_name;
    for (std::size_t i = 0; i + 1 < flat->size(); i += 2) {
        const auto& field = (*flat)[i];
        const auto& value = (*flat)[i + 1];
        if (field == "lock_name") info.lock_name = value;
        else if (field == "owner_id") info.owner_id = value;
        else if (field == "acquired_at") info.acquired_at = parse_decimal<std::int64_t>(value).value_or(0);
        else if (field == "expires_at") info.expires_at = parse_decimal<std::int64_t>(value).value_or(0);
    }
    return std::optional<LockInfo>(std::move(info));
}

namespace {

// Runs lock_reap on the lock `name`: whether it was removed, and whether it had no entry in the index.
Result<std::pair<bool, bool>> reap_lock(const RedisStorage& s, Connection& c, const std::string& name,
                                        std::int64_t now) {
    // The script is given the time to judge the lease by, and tests and removes in one step, so a
    // lease extended since the name was read can be left alone.
    auto r = c.run(script("lock_reap"), {s.key({"lock", name}), s.key({"locks", "expiry"})},
                   {std::to_string(now), name});
    if (!r) return fail(std::move(r).error());
    // Both answers are read by position below, so a reply of any other shape is refused first.
    if (!r->is_array() || r->elements.size() != 2) return fail(QueueError::Redis{"lock_reap: unexpected reply"});
    return std::pair{replied_one(r->elements[0]), replied_one(r->elements[1])};
}

// Locks due per read of the index, and the most reads one sweep makes.
constexpr std::int64_t kLockPage = 500;
// With 500 locks per read, one sweep handles at most 10,000 locks from the index. Whatever is left
// waits for the next sweep.
constexpr int kLockPages = 20;

}  // namespace

// The sweep reads the locks whose lease ended from their expiry index (written as locks are taken and
// moved): its work follows the locks due, not the keys the database holds. Locks an earlier build
// wrote without the index are filed by a walk of the keyspace a bounded step per sweep, which ends
// once it has covered it (index_backfill.hpp). Those builds set every lock's expiry on the server too,
// so one they write after the walk ended is still removed, by the server.
Result<std::uint64_t> RedisStorage::reap_expired_locks(std::int64_t now) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::uint64_t count = 0;
    // An empty last part leaves just the prefix that the lock keys share. Cutting it off a key
    // gives back the lock's name, which is what reap_lock and the index work with.
    const std::string stem = key({"lock", ""});
    const BackfillWalk walk{key({"locks", "expiry", "walk"}),
                            {"SCAN"},
                            {"MATCH", stem + "*", "COUNT", std::string(kBackfillCount)}};
    KESTRO_TRY(backfill_step(**c, walk, [&](const std::vector<std::string>& keys) -> Result<bool> {
        bool unfiled = false;
        for (const auto& k : keys) {
            // MATCH takes a glob pattern, so special characters in the prefix could let other keys
            // through. This test makes sure the cut below removes exactly the prefix.
            if (!k.starts_with(stem)) continue;
            auto reaped = reap_lock(*this, **c, k.substr(stem.size()), now);
            if (!reaped) return fail(std::move(reaped).error());
            // A lock that the walk finds expired is removed on the spot and counted with those
            // from the index.
            count += reaped->first ? 1 : 0;
            unfiled = unfiled || reaped->second;
        }
        // Tells the walk whether this batch held at least one lock that the index did not know.
        // The flag stays set once one is found, whatever follows it.
        return unfiled;
    }));
    // Each entry read is removed or moved past now, so every read takes the next ones due.
    for (int page = 0; page < kLockPages; ++page) {
        // The offset is always 0, because the entries handled in the last round are no longer due.
        // The range includes a lock that expires exactly at now.
        auto names = read_members(**c, {"ZRANGEBYSCORE", key({"locks", "expiry"}), "-inf", std::to_string(now),
                                        "LIMIT", "0", std::to_string(kLockPage)});
        if (!names) return fail(std::move(names).error());
        for (const auto& name : *names) {
            auto reaped = reap_lock(*this, **c, name, now);
            if (!reaped) return fail(std::move(reaped).error());
            count += reaped->first ? 1 : 0;
        }
        // A short page means that nothing more is due: with 1200 locks due, the reads return 500,
        // 500 and 200, and the loop stops.
        if (static_cast<std::int64_t>(names->size()) < kLockPage) break;
    }
    return count;
}

// ---- worker registry --------------------------------------------------------------------------

namespace {

// The worker hash's fields as a registration writes them, in order.
std::vector<std::pair<const char*, std::string>> registration_fields(const WorkerRegistration& w, std::int64_t now,
                                                                     std::int64_t started_at) {
    // An absent value is stored as empty text, so registering again without it clears what an
    // earlier registration left. worker_record_of turns empty text back into an absent value.
    auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
    // The registration itself counts as the first heartbeat, so a new worker is not taken for dead
    // before it has sent one.
    return {{"last_heartbeat", std::to_string(now)},
            {"queues", w.queues},
            {"status", "active"},
            {"tags", text(w.tags)},
            {"resources", text(w.resources)},
            {"resource_health", text(w.resource_health)},
            {"threads", std::to_string(w.threads)},
            {"started_at", std::to_string(started_at)},
            {"hostname", text(w.hostname)},
            {"pid", std::to_string(w.pid.value_or(0))},
            {"pool_type", text(w.pool_type)},
            {"sdk", text(w.sdk)},
            {"sdk_version", text(w.sdk_version)},
            {"registry_fingerprint", text(w.registry_fingerprint)}};
}

// A registration as its hash stores it: host, pid and started_at, as the registration wrote them.
Argv identity_args(const WorkerIdentity& who) {
    // The defaults must match those in registration_fields, empty text for the host and 0 for the
    // pid, or a worker without them would never match its own row. A missing started_at is sent as
    // empty text.
    return {who.hostname.value_or(""), std::to_string(who.pid.value_or(0)),
            who.started_at ? std::to_string(*who.started_at) : std::string()};
}

// The worker hash's fields (HGETALL) as a registry entry.
WorkerRecord worker_record_of(const std::string& id, const std::vector<std::string>& flat) {
    WorkerRecord w;
    w.worker_id = id;
    // These defaults cover a hash that lacks the fields. worker_heartbeat, for one, can create a
    // hash that holds only a heartbeat and a resource health.
    w.queues = "default";
    w.status = "active";
    // Undoes the empty text written for absent values. A value that was present but empty
    // therefore also reads back as absent.
    auto opt = [](const std::string& v) { return v.empty() ? std::optional<std::string>{} : std::optional<std::string>(v); };
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        const auto& f = flat[i];
        const auto& v = flat[i + 1];
        if (f == "last_heartbeat") w.last_heartbeat = parse_decimal<std::int64_t>(v).value_or(0);
        else if (f == "queues") w.queues = v;
        else if (f == "status") w.status = v;
        else if (f == "tags") w.tags = opt(v);
        else if (f == "resources") w.resources = opt(v);
        else if (f == "resource_health") w.resource_health = opt(v);
        else if (f == "threads") w.threads = parse_decimal<std::int32_t>(v).value_or(0);
        else if (f == "started_at") w.started_at = parse_decimal<std::int64_t>(v);
        else if (f == "hostname") w.hostname = opt(v);
        else if (f == "pid") w.pid = parse_decimal<std::int32_t>(v);
        else if (f == "pool_type") w.pool_type = opt(v);
        else if (f == "sdk") w.sdk = opt(v);
        else if (f == "sdk_version") w.sdk_version = opt(v);
        else if (f == "registry_fingerprint") w.registry_fingerprint = opt(v);
    }
    return w;
}

// The holder's row a registry script answered with (its fields as an array).
Result<WorkerRecord> holder_of(const std::string& id, const Reply& r) {
    auto flat = reply_strings(r);
    if (!flat) return fail(std::move(flat).error());
    return worker_record_of(id, *flat);
}

}  // namespace

// Writes the row without asking who holds the id, replacing what another registration wrote there.
// register_worker_unless_held is the variant that gives way to a holder.
Status RedisStorage::register_worker(const WorkerRegistration& w) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::int64_t now = now_ms();
    const std::string h = key({"worker", w.worker_id});
    std::vector<Argv> cmds;
    // One clock reading serves as both heartbeat and start time, so a new row begins with the two
    // equal.
    for (const auto& [field, value] : registration_fields(w, now, now)) cmds.push_back({"HSET", h, field, value});
    // Queued after the fields, since live_workers, reap_dead_workers and list_workers find workers
    // through this set.
    cmds.push_back({"SADD", key({"workers", "all"}), w.worker_id});
    KESTRO_TRY((*c)->pipeline(cmds));
    return {};
}

// Returns none when the registration was made, and the current holder's row when the id is taken.
// stale_before is the limit handed to the script for judging an old holder's heartbeat, and
// replacing names a registration that may be taken over.
Result<std::optional<WorkerRecord>> RedisStorage::register_worker_unless_held(
    const WorkerRegistration& w, std::int64_t started_at, std::int64_t stale_before,
    const std::optional<WorkerIdentity>& replacing) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    Argv args{w.worker_id, std::to_string(stale_before), replacing ? "1" : "0"};
    // Three empty slots stand in when nothing is being replaced, so the field and value pairs
    // always start at the seventh argument.
    const Argv gone = replacing ? identity_args(*replacing) : Argv{"", "", ""};
    args.insert(args.end(), gone.begin(), gone.end());
    // The loop keeps the temporary vector alive until it ends, so the values can be moved out of
    // it instead of copied.
    for (auto& [field, value] : registration_fields(w, now_ms(), started_at)) {
        args.emplace_back(field);
        args.push_back(std::move(value));
    }
    auto r = (*c)->run(script("register_worker_unless_held"), {key({"worker", w.worker_id}), key({"workers", "all"})},
                       args);
    if (!r) return fail(std::move(r).error());
    // The type of the reply carries the answer: an integer means registered, and an array is the
    // holder's fields.
    if (r->type == Reply::Type::Integer) return std::optional<WorkerRecord>{};
    auto holder = holder_of(w.worker_id, *r);
    if (!holder) return fail(std::move(holder).error());
    return std::optional<WorkerRecord>(std::move(*holder));
}

// Refreshes a registration only on behalf of the worker that made it, identified by host, pid and
// start time. The outcome is one of three: stamped, not stamped with no holder known, or not
// stamped with the row of the registration that has the id.
Result<RegistrationStamp> RedisStorage::stamp_worker_registration(const WorkerIdentity& who,
                                                                  std::optional<bool> draining) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    Argv args{who.worker_id};
    const Argv identity = identity_args(who);
    args.insert(args.end(), identity.begin(), identity.end());
    args.push_back(std::to_string(now_ms()));
    // Three cases go into one argument: a status of "draining" or "active", or empty text when the
    // caller has no status to set.
    args.push_back(draining ? (*draining ? "draining" : "active") : "");
    auto r = (*c)->run(script("stamp_worker_registration"), {key({"worker", who.worker_id}), key({"workers", "all"})},
                       args);
    if (!r) return fail(std::move(r).error());
    // An integer other than 1 means that nothing was stamped and no holder's row was sent back. An
    // array, handled below, is the row of the holder.
    if (r->type == Reply::Type::Integer) return RegistrationStamp{.stamped = r->integer == 1, .holder = std::nullopt};
    auto holder = holder_of(who.worker_id, *r);
    if (!holder) return fail(std::move(holder).error());
    return RegistrationStamp{.stamped = false, .holder = std::move(*holder)};
}

// Sends the identity as well as the id, so a worker that shuts down late need not remove the row
// of a successor under the same id. It returns true only if the script reports a removal.
Result<bool> RedisStorage::unregister_worker_registration(const WorkerIdentity& who) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    Argv args{who.worker_id};
    const Argv identity = identity_args(who);
    args.insert(args.end(), identity.begin(), identity.end());
    auto r = (*c)->run(script("unregister_worker_registration"),
                       {key({"worker", who.worker_id}), key({"workers", "all"})}, args);
    if (!r) return fail(std::move(r).error());
    auto removed = reply_integer(*r);
    if (!removed) return fail(std::move(removed).error());
    return *removed == 1;
}

// Records a beat and returns whether the worker is still in the registry set. On false the caller
// has to register again, because the hash alone does not bring it back into the lists.
Result<bool> RedisStorage::worker_heartbeat(const std::string& worker_id,
                                            const std::optional<std::string>& resource_health) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string h = key({"worker", worker_id});
    // Membership is only read: a worker that finds itself gone registers again, whole.
    auto replies = (*c)->pipeline({{"HSET", h, "last_heartbeat", std::to_string(now_ms())},
                                   {"HSET", h, "resource_health", resource_health.value_or("")},
                                   {"SISMEMBER", key({"workers", "all"}), worker_id}});
    if (!replies) return fail(std::move(replies).error());
    // The membership test has to stay the last command of the pipeline, since its answer is taken
    // from the end of the replies.
    auto member = reply_integer(replies->back());
    if (!member) return fail(std::move(member).error());
    return *member == 1;
}

Status RedisStorage::set_worker_status(const std::string& worker_id, bool draining) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // Changes the status field alone, so the heartbeat is not refreshed and a draining worker must
    // go on beating to stay registered.
    KESTRO_TRY((*c)->command({"HSET", key({"worker", worker_id}), "status", draining ? "draining" : "active"}));
    return {};
}

// Removes the worker by id alone, whoever registered it. unregister_worker_registration is the
// variant that also passes the identity.
Status RedisStorage::unregister_worker(const std::string& worker_id) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    KESTRO_TRY((*c)->pipeline({{"DEL", key({"worker", worker_id})}, {"SREM", key({"workers", "all"}), worker_id}}));
    return {};
}

Result<std::vector<WorkerRecord>> RedisStorage::list_workers() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = read_members(**c, {"SMEMBERS", key({"workers", "all"})});
    if (!ids) return fail(std::move(ids).error());
    std::vector<WorkerRecord> out;
    for (const auto& id : *ids) {
        auto flat = read_members(**c, {"HGETALL", key({"worker", id})});
        if (!flat) return fail(std::move(flat).error());
        // A worker removed between the two reads has an empty hash. It is skipped, so it does not
        // show up as a row of defaults.
        if (flat->empty()) continue;
        out.push_back(worker_record_of(id, *flat));
    }
    return out;
}

namespace {

// One pipelined HGET of last_heartbeat per worker; nil is "no heartbeat".
Result<std::vector<std::optional<std::int64_t>>> fetch_worker_heartbeats(const RedisStorage& s, Connection& c,
                                                                          const std::vector<std::string>& ids) {
    std::vector<Argv> cmds;
    // The replies come back in the order of the ids, and the callers rely on that when they pair
    // beat i with id i.
    for (const auto& id : ids) cmds.push_back({"HGET", s.key({"worker", id}), "last_heartbeat"});
    auto replies = c.pipeline(cmds);
    if (!replies) return fail(std::move(replies).error());
    std::vector<std::optional<std::int64_t>> out;
    for (const auto& r : *replies) {
        if (r.is_nil()) {
            out.emplace_back();
            continue;
        }
        auto n = reply_text_integer(r);
        // A heartbeat that is present but not a number fails the whole read, so it is not confused
        // with a missing one.
        if (!n) return fail(std::move(n).error());
        out.emplace_back(*n);
    }
    return out;
}

}  // namespace

// Returns the registered workers whose last heartbeat is at or after the cutoff. A worker without
// a heartbeat is not live.
Result<std::vector<std::string>> RedisStorage::live_workers(std::int64_t cutoff) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = read_members(**c, {"SMEMBERS", key({"workers", "all"})});
    if (!ids) return fail(std::move(ids).error());
    std::vector<std::string> out;
    // With no workers there is nothing to ask, so no empty pipeline is sent.
    if (ids->empty()) return out;
    auto beats = fetch_worker_heartbeats(*this, **c, *ids);
    if (!beats) return fail(std::move(beats).error());
    for (std::size_t i = 0; i < ids->size(); ++i)
        if ((*beats)[i] && *(*beats)[i] >= cutoff) out.push_back((*ids)[i]);
    return out;
}

// Removes the workers that have been silent for more than 30 seconds and returns the ids it
// removed.
Result<std::vector<std::string>> RedisStorage::reap_dead_workers() {
    // At time 100000 the cutoff is 70000: a beat at 70000 keeps the worker, and one at 69999 makes
    // it a candidate for removal. Both times come from the workers' and this process's own clocks.
    const std::int64_t cutoff = saturating_sub(now_ms(), 30'000);
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = read_members(**c, {"SMEMBERS", key({"workers", "all"})});
    if (!ids) return fail(std::move(ids).error());
    std::vector<std::string> out;
    if (ids->empty()) return out;
    auto beats = fetch_worker_heartbeats(*this, **c, *ids);
    if (!beats) return fail(std::move(beats).error());
    for (std::size_t i = 0; i < ids->size(); ++i) {
        // A worker with no heartbeat at all is not skipped here, so it goes to the script like one
        // whose beat is too old.
        if ((*beats)[i] && *(*beats)[i] >= cutoff) continue;
        // The age test is repeated with the delete, so a worker that beat since the read stays.
        auto reaped = (*c)->run(script("reap_worker"), {key({"worker", (*ids)[i]}), key({"workers", "all"})},
                                {(*ids)[i], std::to_string(cutoff)});
        if (!reaped) return fail(std::move(reaped).error());
        // Only a removal the script confirms is reported, so a caller that acts on the result does
        // not act on a worker that turned out to be alive.
        if (reaped->type == Reply::Type::Integer && reaped->integer == 1) out.push_back((*ids)[i]);
    }
    return out;
}

}  // namespace kestro::redis
