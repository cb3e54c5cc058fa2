// Enqueue: plain, batch, unique and debounced, with dependencies.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "core/storage/job_notes.hpp"
#include "core/storage/redis/aux_support.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/storage/sql/store/enqueue.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/log.hpp"

namespace kestro::redis {
namespace {

// A dependency listed twice is written once.
std::vector<std::string> distinct(const std::vector<std::string>& ids) {
    // First occurrences set the order, so {"a", "b", "a"} gives {"a", "b"}. The insert scripts are
    // told deps.size(), which must match the dependencies listed after it.
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

}  // namespace

// Only appends to `cmds`; nothing is sent here. `deps` must already be distinct. enqueue_batch
// relies on the shape of the SET built here: three words, the job's key second and its document
// last.
void add_enqueue_commands(const RedisStorage& s, const Job& job, std::string json,
                          const std::vector<std::string>& deps, std::vector<Argv>& cmds) {
    const std::string& id = job.id;
    // Filed for the expiry sweep ahead of the job (an entry whose job never came is dropped when due).
    if (job.expires_at) cmds.push_back({"ZADD", s.key({"jobs", "expiry"}), std::to_string(*job.expires_at), id});
    // Built in place: the document may be megabytes, and a braced list would copy it twice.
    Argv set;
    set.reserve(3);
    set.emplace_back("SET");
    set.push_back(s.key({"job", id}));
    set.push_back(std::move(json));
    cmds.push_back(std::move(set));
    cmds.push_back({"SADD", s.key({"jobs", "status", status_code_text(job.status)}), id});
    // One score goes to both the queue's pending set and the namespace's, so the two order the job
    // alike.
    const std::string score = std::to_string(pending_score(job.priority, job.scheduled_at));
    cmds.push_back({"ZADD", s.key({"queue", job.queue, "pending"}), score, id});
    cmds.push_back({"ZADD", s.namespace_pending_key(job.queue, job.namespace_), score, id});
    cmds.push_back({"SADD", s.key({"jobs", "by_queue", job.queue}), id});
    cmds.push_back({"SADD", s.key({"jobs", "by_task", job.task_name}), id});
    // The negated time makes an ascending read newest first: a job created at 2000 scores -2000
    // and precedes one created at 1000. The debounce index below keeps the time positive and reads
    // oldest first.
    cmds.push_back({"ZADD", s.key({"jobs", "all"}), std::to_string(-job.created_at), id});
    if (job.debounce_key)
        cmds.push_back({"ZADD", s.debounce_index_key(job.namespace_, *job.debounce_key),
                        std::to_string(job.created_at), id});
    // The link is written from both ends, so a job's own dependencies and the jobs waiting on it
    // can both be read without a search.
    for (const auto& dep : deps) {
        cmds.push_back({"SADD", s.key({"job", id, "depends_on"}), dep});
        cmds.push_back({"SADD", s.key({"job", dep, "dependents"}), id});
    }
    subscription_backlog_keys(s, cmds, job, JobStatus::Pending);
}

namespace {

// The pending backlog key of a delivery job, which the insert scripts add the new job to.
std::optional<std::string> delivery_pending_key(const RedisStorage& s, const Job& job) {
    const auto sub = subscription_from_notes(job.notes);
    if (!sub) return std::nullopt;
    return s.key({"sub", sub->first, sub->second, "pending"});
}

// Appends three arguments per dependency, flat: two dependencies add six. Callers put deps.size()
// among the fixed arguments ahead of them.
void add_dependency_args(const RedisStorage& s, const std::string& id, const std::vector<std::string>& deps,
                         Argv& args) {
    for (const auto& dep : deps) {
        args.push_back(s.key({"job", id, "depends_on"}));
        args.push_back(dep);
        args.push_back(s.key({"job", dep, "dependents"}));
    }
}

using LentPayload = std::optional<std::span<const std::uint8_t>>;

// A lent payload at least this long is written into its document as the document goes to the server.
constexpr std::size_t kStreamedPayload = 256 * 1024;

// The stored document of a job built by Job::from_new_lent, around its lent payload: the text before
// the payload's values (up to its '['), and the text from its ']' on.
struct DocumentEnds {
    std::string head;
    std::string tail;
};

// Serializes the job while its own payload is empty and cuts the text between the empty brackets.
// A job that holds payload bytes itself has no such brackets and ends in the error below.
Result<DocumentEnds> document_ends(const Job& job) {
    auto empty = job.to_json();
    if (!empty) return fail(std::move(empty).error());
    // The first match is the field: a text before it holds a quote only escaped.
    static constexpr std::string_view kEmptyPayload = "\"payload\":[]";
    const std::size_t at = empty->find(kEmptyPayload);
    if (at == std::string::npos) return fail(QueueError::Other{"enqueue: a job document without its payload"});
    // The pattern is 12 characters long, with ']' at offset 11. A match at 20 gives 31: `head`
    // takes characters 0 to 30 and ends in '[', and `tail` starts with ']'.
    const std::size_t values = at + kEmptyPayload.size() - 1;  // between the brackets
    return DocumentEnds{empty->substr(0, values), empty->substr(values)};
}

// The document of a job built by Job::from_new_lent, whole: its payload encoded straight from the
// caller's `lent` bytes.
Result<std::string> document(const Job& job, const LentPayload& lent) {
    if (!lent) return job.to_json();
    auto ends = document_ends(job);
    if (!ends) return fail(std::move(ends).error());
    std::string out = std::move(ends->head);
    out.pop_back();  // its '[': append_bytes writes the brackets
    json::append_bytes(out, *lent);
    // Starts at offset 1, since append_bytes has already written the ']' that `tail` begins with.
    out.append(ends->tail, 1, std::string::npos);
    return out;
}

// The same document made as it is written, a piece at a time: only a piece of its payload's values is
// ever held, not the whole text (about 3.6 bytes a payload byte).
constexpr std::size_t kBytesPerPiece = 256 * 1024;

// `command` is the index of the command that this text completes. `payload` is only borrowed: the
// caller's bytes must stay alive and unchanged until the last piece is made.
StreamedArgument streamed_document(std::size_t command, DocumentEnds ends, std::span<const std::uint8_t> payload) {
    struct Pieces {
        DocumentEnds ends;
        std::span<const std::uint8_t> payload;
        std::size_t at = 0;
        bool began = false;
    };
    // Redis is told an argument's length before its bytes, so the pieces must add up to exactly
    // this size. It is taken before the next line moves `ends` away.
    const std::size_t size = ends.head.size() + json::byte_values_size(payload) + ends.tail.size();
    // Shared, so that copies of the callback continue from one position instead of each starting
    // over.
    auto pieces = std::make_shared<Pieces>(Pieces{std::move(ends), payload});
    return StreamedArgument{command, size, [pieces](std::string& piece) {
                                Pieces& p = *pieces;
                                // A 600 KiB payload goes out as 256, 256 and 88 KiB: the head
                                // comes with the first piece, the tail with the third. An empty
                                // payload gives head and tail in one call. Calls must stop there,
                                // as another would append the tail again.
                                if (!p.began) piece.append(p.ends.head);
                                const std::size_t n = std::min(p.payload.size() - p.at, kBytesPerPiece);
                                json::append_byte_values(piece, p.payload.subspan(p.at, n), p.began && p.at > 0);
                                p.began = true;
                                p.at += n;
                                if (p.at == p.payload.size()) piece.append(p.ends.tail);
                            }};
}

// Files a job with an expiry in the expiry sweep's index before the script that may insert it, so no
// inserted job is ever missing from it (unfile_expiry takes the entry back when the script refuses).
Status file_expiry(const RedisStorage& s, Connection& c, const Job& job) {
    if (job.expires_at) KESTRO_TRY(c.command({"ZADD", s.key({"jobs", "expiry"}), std::to_string(*job.expires_at), job.id}));
    return {};
}

// Takes back file_expiry's entry when the script answered without inserting the job: the id is this
// call's own, so nothing else is filed under it. A failure leaves the entry to the sweep (which drops
// an entry whose job never came when it comes due), and is only logged.
void unfile_expiry(const RedisStorage& s, Connection& c, const Job& job) {
    if (!job.expires_at) return;
    if (auto r = c.command({"ZREM", s.key({"jobs", "expiry"}), job.id}); !r)
        LOG_WARN(log::kStorage, "enqueue: dropping the expiry entry of {}, never inserted, failed: {}", job.id,
                 r.error().message());
}

}  // namespace

// On success enqueue_batch returns one job per request, so front() exists.
Result<Job> RedisStorage::enqueue(NewJob request) {
    auto jobs = enqueue_batch({std::move(request)});
    if (!jobs) return fail(std::move(jobs).error());
    return std::move(jobs->front());
}

// Builds the jobs, checks all their dependencies, gathers the commands and sends them in one
// pipeline. An error before the pipeline leaves no job of the batch written. Jobs come back in the
// order of their requests.
Result<std::vector<Job>> RedisStorage::enqueue_batch(std::vector<NewJob> requests) {
    if (requests.empty()) return std::vector<Job>{};
    std::vector<Job> jobs;
    std::vector<std::vector<std::string>> deps;
    std::vector<std::optional<std::span<const std::uint8_t>>> lent;
    jobs.reserve(requests.size());
    lent.reserve(requests.size());
    for (auto& r : requests) {
        // Dependencies and lent span are taken before the request is moved from. The span copies
        // no bytes, and streamed documents read it during the pipeline, so the caller's payload
        // must live until this call returns.
        deps.push_back(distinct(r.depends_on));
        lent.push_back(r.lent_payload);
        jobs.push_back(Job::from_new_lent(std::move(r)));
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // Ids and namespaces of the batch's own jobs, none of which is stored yet when the
    // dependencies are checked. A lone job passes no map.
    std::unordered_map<std::string, Namespace> batch;
    if (jobs.size() > 1)
        for (const auto& j : jobs) batch.emplace(j.id, j.namespace_);
    for (std::size_t i = 0; i < jobs.size(); ++i)
        KESTRO_TRY(check_dependencies(**c, deps[i], jobs[i].namespace_, jobs.size() > 1 ? &batch : nullptr));
    std::vector<Argv> cmds;
    std::vector<StreamedArgument> streamed;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (lent[i] && lent[i]->size() >= kStreamedPayload) {
            auto ends = document_ends(jobs[i]);
            if (!ends) return fail(std::move(ends).error());
            const std::size_t from = cmds.size();
            // The empty document only holds the third place of the SET; it is popped below and the
            // streamed text takes its place.
            add_enqueue_commands(*this, jobs[i], std::string(), deps[i], cmds);
            // The document's SET, its text left to be made as it is sent.
            const std::string job_key = key({"job", jobs[i].id});
            // The SET's place varies: a job with an expiry has a ZADD ahead of it, which puts the
            // SET at from + 1 instead of from.
            const auto set = std::find_if(cmds.begin() + static_cast<std::ptrdiff_t>(from), cmds.end(), [&](const Argv& a) {
                return a.size() == 3 && a[0] == "SET" && a[1] == job_key;
            });
            if (set == cmds.end()) return fail(QueueError::Other{"enqueue: the job document's SET is missing"});
            set->pop_back();
            // An index from the start of `cmds`, not an iterator: later jobs append to the vector
            // and may move its elements.
            streamed.push_back(streamed_document(static_cast<std::size_t>(set - cmds.begin()), std::move(*ends), *lent[i]));
            continue;
        }
        auto json = document(jobs[i], lent[i]);
        if (!json) return fail(std::move(json).error());
        add_enqueue_commands(*this, jobs[i], std::move(*json), deps[i], cmds);
    }
    KESTRO_TRY((*c)->pipeline(cmds, streamed));
    return jobs;
}

// The result's flag is true when an existing job is returned, false when this request was
// inserted. The check here is only a first look: another caller may take the key before
// insert_unique runs, and its script then answers with the holder.
Result<UniqueEnqueue> RedisStorage::enqueue_unique(NewJob request) {
    if (!request.unique_key) {
        auto job = enqueue(std::move(request));
        if (!job) return fail(std::move(job).error());
        return UniqueEnqueue{std::move(*job), false};
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string pointer = unique_key(request.namespace_, *request.unique_key);
    const std::string job_prefix = key({"job", ""});
    auto held = (*c)->run(script("unique_check"), {pointer}, {job_prefix, "Pending", "Running"});
    if (!held) return fail(std::move(held).error());
    // The holder is returned before the request's dependencies are checked, so a duplicate with a
    // bad dependency still gets the holder.
    if (held->is_string()) {
        auto job = Job::from_json(held->str);
        if (!job) return fail(std::move(job).error());
        return UniqueEnqueue{std::move(*job), true};
    }
    const std::vector<std::string> deps = distinct(request.depends_on);
    return insert_unique(**c, Job::from_new(std::move(request)), deps);
}

// `job.unique_key` must be set, as it is dereferenced unchecked. Serializing and the dependency
// check precede file_expiry, so their failures leave no entry to take back.
Result<UniqueEnqueue> RedisStorage::insert_unique(Connection& c, Job job, const std::vector<std::string>& deps) {
    const std::string pointer = unique_key(job.namespace_, *job.unique_key);
    const std::string job_prefix = key({"job", ""});
    auto json = job.to_json();
    if (!json) return fail(std::move(json).error());
    KESTRO_TRY(check_dependencies(c, deps, job.namespace_, nullptr));
    const std::string& id = job.id;
    KESTRO_TRY(file_expiry(*this, c, job));
    // The script gets its keys by position, so their order is part of its contract. These eight
    // are present for any job; the backlog and debounce keys follow only when the job has them.
    Argv keys{pointer,
              key({"job", id}),
              key({"jobs", "status", "0"}),
              key({"queue", job.queue, "pending"}),
              key({"jobs", "by_queue", job.queue}),
              key({"jobs", "by_task", job.task_name}),
              key({"jobs", "all"}),
              namespace_pending_key(job.queue, job.namespace_)};
    if (auto backlog = delivery_pending_key(*this, job)) keys.push_back(std::move(*backlog));
    std::string debounce_index = "0";
    if (job.debounce_key) {
        keys.push_back(debounce_index_key(job.namespace_, *job.debounce_key));
        // Read after the push, the size is the key's position counted from 1, as Redis scripts
        // count KEYS: 9 without a backlog key, 10 with one. That leaves "0" free to mean no
        // debounce index.
        debounce_index = std::to_string(keys.size());
    }
    Argv args{id,
              std::move(*json),
              std::to_string(pending_score(job.priority, job.scheduled_at)),
              std::to_string(job.created_at),
              std::to_string(deps.size()),
              job_prefix,
              "Pending",
              "Running",
              debounce_index};
    add_dependency_args(*this, id, deps, args);
    auto r = c.run(script("unique_insert"), keys, args);
    // The expiry entry is kept on an error, since the script may have inserted the job before its
    // reply was lost.
    if (!r) return fail(std::move(r).error());
    // A string is the document of the job that holds the key. The expiry entry goes first, so a
    // holder that cannot be parsed does not leave it behind.
    if (r->is_string()) {
        unfile_expiry(*this, c, job);
        auto holder = Job::from_json(r->str);
        if (!holder) return fail(std::move(holder).error());
        return UniqueEnqueue{std::move(*holder), true};
    }
    return UniqueEnqueue{std::move(job), false};
}

// Requests run one after another, not as a unit: if the third fails, the first two stay inserted
// and only the error is returned.
Result<std::vector<UniqueEnqueue>> RedisStorage::enqueue_unique_batch(std::vector<NewJob> requests) {
    std::vector<UniqueEnqueue> out;
    out.reserve(requests.size());
    for (auto& r : requests) {
        auto one = enqueue_unique(std::move(r));
        if (!one) return fail(std::move(one).error());
        out.push_back(std::move(*one));
    }
    return out;
}

Result<Job> RedisStorage::enqueue_debounced(NewJob request, const DebounceOptions& options) {
    KESTRO_TRY(sql_store::validate_debounce(request, options));
    const std::string debounce = *request.debounce_key;
    const std::vector<std::string> deps = distinct(request.depends_on);
    Job job = Job::from_new(std::move(request));
    // One clock reading serves all attempts, so a retry does not push the job later. It also
    // replaces the creation time, so that the window and the age start from the same instant.
    const std::int64_t now = now_ms();
    job.created_at = now;
    job.scheduled_at = saturating_add(now, options.window_ms);
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string index = debounce_index_key(job.namespace_, debounce);
    const Argv find_args{key({"job", ""}), key({"exec_claim", ""}), "Pending", "8"};
    constexpr int kAttempts = 3;
    // An attempt finds a job to slide or tries to insert the new one; an insert refused because of
    // another job slides that job instead. A slide that does not take effect starts over with a
    // fresh find.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto found = (*c)->run(script("debounce_find"), {index}, find_args);
        if (!found) return fail(std::move(found).error());
        std::string candidate_text;
        if (found->is_string()) {
            candidate_text = found->str;
        } else {
            // Dependencies matter only to an insert. A job that is slid keeps its own, so when the
            // find gives a candidate the request's are not checked.
            KESTRO_TRY(check_dependencies(**c, deps, job.namespace_, nullptr));
            auto json = job.to_json();
            if (!json) return fail(std::move(json).error());
            const std::string& id = job.id;
            KESTRO_TRY(file_expiry(*this, **c, job));
            Argv keys{index,
                      key({"job", id}),
                      key({"jobs", "status", "0"}),
                      key({"queue", job.queue, "pending"}),
                      key({"jobs", "by_queue", job.queue}),
                      key({"jobs", "by_task", job.task_name}),
                      key({"jobs", "all"}),
                      namespace_pending_key(job.queue, job.namespace_)};
            if (auto backlog = delivery_pending_key(*this, job)) keys.push_back(std::move(*backlog));
            Argv args = find_args;
            // These six follow the four of `find_args`, so dependency entries begin at the
            // eleventh argument. A cap of -1 stands for none.
            args.insert(args.end(), {id, std::move(*json), std::to_string(pending_score(job.priority, job.scheduled_at)),
                                     std::to_string(job.created_at), std::to_string(deps.size()),
                                     std::to_string(options.max_pending.value_or(-1))});
            add_dependency_args(*this, id, deps, args);
            auto r = (*c)->run(script("debounce_insert"), keys, args);
            if (!r) return fail(std::move(r).error());
            // Nil is the one reply taken as inserted; any other, readable or not, first takes the
            // expiry entry back.
            if (r->is_nil()) return job;
            unfile_expiry(*this, **c, job);
            if (r->is_array()) {
                // The error dereferences the cap, so an array that arrives when none was set is
                // reported as unreadable instead.
                if (!r->elements.empty() && r->elements[0].type == Reply::Type::Integer && options.max_pending)
                    return fail(QueueError::QueueFull{job.queue, r->elements[0].integer, *options.max_pending});
                return fail(QueueError::Other{fmt::format("unreadable debounced cap refusal: {}", reply_text(*r))});
            }
            if (!r->is_string())
                return fail(QueueError::Other{fmt::format("unreadable debounced insert reply: {}", reply_text(*r))});
            candidate_text = r->str;
        }
        auto candidate = Job::from_json(candidate_text);
        if (!candidate) return fail(std::move(candidate).error());
        Job slid = std::move(*candidate);
        // Each call moves the job to a window from now, but not past its longest wait since
        // creation. Created at 10000 with a window of 2000 and a wait of 5000, a call at 11000
        // gives 13000, while one at 14000 gives 15000, not 16000.
        slid.scheduled_at = std::min(saturating_add(slid.created_at, options.max_wait_ms),
                                     saturating_add(now, options.window_ms));
        // Only the payload can come from the new request; priority, expiry and the rest stay as
        // stored.
        if (options.replace_payload) slid.payload = job.payload;
        auto json = slid.to_json();
        if (!json) return fail(std::move(json).error());
        // The candidate's text is passed exactly as it was read, beside the new one, not
        // serialized again from the parsed job.
        auto r = (*c)->run(script("debounce_slide"),
                           {key({"job", slid.id}), key({"queue", slid.queue, "pending"}), key({"exec_claim", slid.id}),
                            namespace_pending_key(slid.queue, slid.namespace_)},
                           {slid.id, candidate_text, std::move(*json),
                            std::to_string(pending_score(slid.priority, slid.scheduled_at))});
        if (!r) return fail(std::move(r).error());
        if (r->type == Reply::Type::Integer && r->integer == 1) return slid;
    }
    return fail(QueueError::Other{fmt::format("debounced enqueue for {} lost its slide target {} times", debounce, kAttempts)});
}

}  // namespace kestro::redis
