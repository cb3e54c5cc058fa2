// Periodic tasks: periodic:{name} holds the document, periodic:due the enabled names by next run.
#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace kestro::redis {
namespace {

// How long a due task handed to one worker stays away from the others before its schedule is moved.
constexpr std::int64_t kDueHoldMs = 30'000;

// A task named due would get the key periodic:due, and the SET of its document would replace the
// whole sorted set.
Status check_periodic_name(std::string_view name) {
    // periodic:due is the index itself.
    if (name == "due") return fail(QueueError::Config{"periodic task name 'due' is reserved by the Redis store"});
    return {};
}

}  // namespace

// Writes the document and its index entry in one transaction, so that a scan does not see one
// without the other. Registering a name again overwrites its document.
Status RedisStorage::register_periodic(const PeriodicEntry& entry) {
    KESTRO_TRY(check_periodic_name(entry.name));
    PeriodicEntry e = entry;
    // The caller's last_run is not kept: a registered task starts with no run on record.
    e.last_run.reset();
    auto json = e.to_json();
    if (!json) return fail(std::move(json).error());
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::vector<Argv> cmds{{"SET", key({"periodic", e.name}), *json}};
    // A disabled task is removed rather than just not added, since an earlier registration may
    // have left its name in the index.
    cmds.push_back(e.enabled ? Argv{"ZADD", key({"periodic", "due"}), score_text(e.next_run), e.name}
                             : Argv{"ZREM", key({"periodic", "due"}), e.name});
    KESTRO_TRY((*c)->transaction(cmds));
    return {};
}

Result<std::vector<PeriodicEntry>> RedisStorage::list_periodic() {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto keys = scan_keys(**c, key({"periodic", "*"}));
    if (!keys) return fail(std::move(keys).error());
    // The pattern also matches periodic:due, which is a sorted set and cannot be loaded as a
    // document.
    std::erase(*keys, key({"periodic", "due"}));
    return load_records<PeriodicEntry>(**c, *keys);
}

Result<bool> RedisStorage::delete_periodic(const std::string& name) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->transaction({{"DEL", key({"periodic", name})}, {"ZREM", key({"periodic", "due"}), name}});
    if (!r) return fail(std::move(r).error());
    if (!*r || (*r)->empty()) return fail(QueueError::Redis{"delete_periodic: transaction aborted"});
    // Replies come in command order, so the first is DEL's count: 1 when the document existed, 0
    // when not. ZREM's count does not affect the answer.
    return (**r)[0].integer > 0;
}

// Passes the script the current time and the end of the hold, so with now at 1000000 the second
// value is 1030000. The names it returns are then loaded as documents.
Result<std::vector<PeriodicEntry>> RedisStorage::due_periodic_tasks(std::int64_t now) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->run(script("periodic_claim"), {key({"periodic", "due"})},
                       {score_text(now), score_text(saturating_add(now, kDueHoldMs))});
    if (!r) return fail(std::move(r).error());
    auto names = reply_strings(*r);
    if (!names) return fail(std::move(names).error());
    std::vector<std::string> keys;
    for (const auto& n : *names) keys.push_back(key({"periodic", n}));
    auto entries = load_records<PeriodicEntry>(**c, keys);
    if (!entries) return fail(std::move(entries).error());
    // Claim and load are separate steps, so a task may have been disabled in between; its document
    // decides.
    std::erase_if(*entries, [](const PeriodicEntry& e) { return !e.enabled; });
    return entries;
}

namespace {

// Rewrites one task's document while it is still the one read; false when it does not exist.
template <class Change>
Result<bool> change_periodic(const RedisStorage& s, const std::string& name, Change&& change) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    const std::string k = s.key({"periodic", name});
    // Each attempt reads the document afresh and calls change on that copy, so change may run
    // several times and must not have effects beyond the entry.
    for (int i = 0; i < kCasAttempts; ++i) {
        auto doc = (*c)->command({"GET", k});
        if (!doc) return fail(std::move(doc).error());
        if (doc->is_nil()) return false;
        auto e = PeriodicEntry::from_json(doc->str);
        if (!e) return fail(std::move(e).error());
        // A change may decline (nullopt): the document is left as read and the call answers false.
        std::optional<Argv> index = change(*e);
        if (!index) return false;
        auto json = e->to_json();
        if (!json) return fail(std::move(json).error());
        // The text read above is the expected value: the document and index commands go through
        // only if it still matches, and false leads to another attempt.
        auto w = guarded_write(**c, k, doc->str, {{"SET", k, *json}, std::move(*index)});
        if (!w) return fail(std::move(w).error());
        if (*w) return true;
    }
    return fail(QueueError::Redis{fmt::format("periodic task {} kept changing; gave up after {} attempts", name, kCasAttempts)});
}

}  // namespace

// Enabling puts the name back at the stored next_run, even one that has passed. The change does
// not decline, so false means the task does not exist.
Result<bool> RedisStorage::set_periodic_enabled(const std::string& name, bool enabled) {
    return change_periodic(*this, name, [&](PeriodicEntry& e) -> Argv {
        e.enabled = enabled;
        if (enabled) return {"ZADD", key({"periodic", "due"}), score_text(e.next_run), name};
        return {"ZREM", key({"periodic", "due"}), name};
    });
}

Status RedisStorage::update_periodic_schedule(const std::string& name, std::int64_t last_run, std::int64_t next_run) {
    auto done = change_periodic(*this, name, [&](PeriodicEntry& e) -> Argv {
        e.last_run = last_run;
        e.next_run = next_run;
        if (e.enabled) return {"ZADD", key({"periodic", "due"}), score_text(next_run), name};
        return {"ZREM", key({"periodic", "due"}), name};
    });
    // The bool is dropped on purpose of the Status type: a task deleted in the meantime counts as
    // success, and only errors are reported.
    if (!done) return fail(std::move(done).error());
    return {};
}

// The schedule moves first, under the document's guard, so that of two scans of one fire time only
// one goes on to enqueue; an enqueue that fails moves it back so that a later scan takes the fire.
Result<bool> RedisStorage::fire_periodic(const PeriodicEntry& due, std::int64_t fired_at, std::int64_t next_run,
                                         NewJob request) {
    if (!request.unique_key) return fail(QueueError::Config{"a periodic fire's job needs its unique key"});
    Job job = Job::from_new(std::move(request));
    job.created_at = fired_at;
    // Moves next_run only if it still equals from. With a fire at 1000 and the next at 2000, the
    // first scan moves 1000 to 2000; a second one then reads 2000, declines and gets false.
    const auto move_schedule = [&](std::int64_t from, std::optional<std::int64_t> last_run,
                                   std::int64_t to) -> Result<bool> {
        return change_periodic(*this, due.name, [&](PeriodicEntry& e) -> std::optional<Argv> {
            if (e.next_run != from) return std::nullopt;
            e.last_run = last_run;
            e.next_run = to;
            if (e.enabled) return Argv{"ZADD", key({"periodic", "due"}), score_text(to), due.name};
            return Argv{"ZREM", key({"periodic", "due"}), due.name};
        });
    };
    auto taken = move_schedule(due.next_run, fired_at, next_run);
    // Passes on an error, or false when the task is gone or another scan took the fire; in both
    // cases nothing is enqueued.
    if (!taken || !*taken) return taken;
    auto c = connect();
    // A failed connection is folded into the enqueue result so that it also reaches the restore
    // below.
    Result<UniqueEnqueue> enqueued =
        c ? insert_unique(**c, std::move(job), {}) : Result<UniqueEnqueue>(fail(std::move(c).error()));
    if (!enqueued) {
        // Runs the move backwards, from 2000 to 1000 with the old last_run, and declines if the
        // schedule has changed again since. Only an error is logged, and the caller gets the
        // enqueue error either way.
        if (auto back = move_schedule(next_run, due.last_run, due.next_run); !back)
            LOG_ERROR(log::kStorage, "failed to restore the schedule of periodic task '{}': {}", due.name,
                      back.error().message());
        return fail(std::move(enqueued).error());
    }
    return true;
}

}  // namespace kestro::redis
