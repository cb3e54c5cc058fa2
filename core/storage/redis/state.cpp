// Job state changes on request: cancel, cancel requests, requeue, progress, and the dependency sets
// with the cascade that cancels the waiting dependents of a job that will never complete.
#include <deque>
#include <unordered_set>

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::redis {
namespace {

// Cancels one Pending job from a fresh read, re-read whenever the document changed meanwhile (a job
// claimed a moment earlier is then Running, and is left alone). True when this call cancelled it.
Result<bool> cancel_pending(const RedisStorage& s, Connection& c, const std::string& id, const Namespace& ns,
                            std::int64_t now, const std::optional<std::string>& error) {
    // A pass ends in one of three ways: an error or a settled answer returns at once, and only a
    // reply of "changed" goes round for another read.
    for (int i = 0; i < kCasAttempts; ++i) {
        auto loaded = s.load_live(c, id);
        if (!loaded) return fail(std::move(loaded).error());
        if (!*loaded) return false;
        Job job = (*loaded)->job;
        // Both tests run again on each fresh read. A job in another namespace gets the same false
        // as one that doesn't exist, so the caller can't tell them apart.
        if ((ns && job.namespace_ != ns) || job.status != JobStatus::Pending) return false;
        job.status = JobStatus::Cancelled;
        job.completed_at = now;
        // A direct cancel passes no error and keeps whatever the job already had; only the cascade
        // from cancel_dependents supplies a text here.
        if (error) job.error = error;
        // The text exactly as loaded goes along with the new job, since that is what the write is
        // compared against. Passing a re-serialised job instead could differ in bytes and never
        // match.
        auto written = s.finalize_job(c, (*loaded)->text, job, JobStatus::Pending, {});
        if (!written) return fail(std::move(written).error());
        if (*written == "ok") return true;
        if (*written != "changed") return false;
    }
    // Running out of passes is an error and not false, because false tells the caller that the job
    // was not there to cancel.
    return fail(cas_gave_up("cancel", id));
}

}  // namespace

// Cancels the job itself first, then its waiting dependents. False means nothing was cancelled,
// and in that case the dependents are left untouched.
Result<bool> RedisStorage::cancel_job(const std::string& job_id, const Namespace& ns) {
    bool cancelled = false;
    {
        // The inner block ends the life of this connection handle before cancel_dependents asks
        // for its own, so one call does not hold two at once.
        auto c = connect();
        if (!c) return fail(std::move(c).error());
        auto r = cancel_pending(*this, **c, job_id, ns, now_ms(), std::nullopt);
        if (!r) return fail(std::move(r).error());
        cancelled = *r;
    }
    if (!cancelled) return false;
    KESTRO_TRY(cancel_dependents(job_id, "dependency cancelled", ns));
    return true;
}

// Works in two phases: first collects everything reachable through the dependents sets, breadth
// first, then cancels what it found. The walk ignores status and namespace; cancel_pending checks
// both for each job. An error part way leaves the jobs cancelled so far as they are.
Status RedisStorage::cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns) {
    const std::int64_t now = now_ms();
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The list is both the queue of the walk and its result, with the root at index 0. If B and C
    // depend on A, and D on both, it grows from A to A, B, C, D.
    std::vector<std::string> order{job_id};
    // Keeps a job reached by two paths from being listed twice, and makes the walk end even if the
    // sets form a cycle.
    std::unordered_set<std::string> seen{job_id};
    // The size is read anew on each turn because the body appends to the list; an iterator or a
    // saved size would not survive that.
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto next = read_members(**c, {"SMEMBERS", key({"job", order[i], "dependents"})});
        if (!next) return fail(std::move(next).error());
        for (auto& id : *next)
            if (seen.insert(id).second) order.push_back(std::move(id));
    }
    // Each cancelled job names the root, not its direct parent: D in a chain A, B, D gets
    // "dependency cancelled: A" when cancel_job started the cascade.
    const std::string error = reason + ": " + job_id;
    // Starts at 1 to leave out the root, whose own state is the caller's concern. A false from
    // cancel_pending is passed over, so a dependent that is already running does not stop the
    // rest.
    for (std::size_t i = 1; i < order.size(); ++i) {
        auto r = cancel_pending(*this, **c, order[i], ns, now, error);
        if (!r) return fail(std::move(r).error());
    }
    return {};
}

// Only marks a Running job; its status stays as it is. A Pending job gives false here and is
// cancelled through cancel_job instead.
Result<bool> RedisStorage::request_cancel(const std::string& job_id, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    for (int i = 0; i < kCasAttempts; ++i) {
        auto loaded = load_live(**c, job_id);
        if (!loaded) return fail(std::move(loaded).error());
        if (!*loaded) return false;
        Job job = (*loaded)->job;
        if ((ns && job.namespace_ != ns) || job.status != JobStatus::Running) return false;
        job.cancel_requested = true;
        auto json = job.to_json();
        if (!json) return fail(std::move(json).error());
        // The document and the cancel_requested key go to one script call, as is_cancel_requested
        // reads that set and not the document. update_progress runs the same script with these two
        // extra keys empty.
        auto r = (*c)->run(script("replace_job"),
                           {key({"job", job_id}), key({"jobs", "status", "1"}), key({"jobs", "cancel_requested"})},
                           {job_id, (*loaded)->text, std::move(*json)});
        if (!r) return fail(std::move(r).error());
        if (r->str == "ok") return true;
        if (r->str != "changed") return false;
    }
    return fail(cas_gave_up("request_cancel", job_id));
}

// Answers from the set alone, so without a namespace the job document is never read and an unknown
// job gives false. With a namespace, a job outside it gives false as well.
Result<bool> RedisStorage::is_cancel_requested(const std::string& job_id, const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return fail(std::move(job).error());
        if (!*job) return false;
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"SISMEMBER", key({"jobs", "cancel_requested"}), job_id});
    if (!r) return fail(std::move(r).error());
    auto n = reply_integer(*r);
    if (!n) return fail(std::move(n).error());
    return *n == 1;
}

// Puts a Running job back to Pending, due at the time the caller passes in. Jobs in any other
// status give false.
Result<bool> RedisStorage::requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    for (int i = 0; i < kCasAttempts; ++i) {
        auto loaded = load_live(**c, job_id);
        if (!loaded) return fail(std::move(loaded).error());
        if (!*loaded) return false;
        Job job = (*loaded)->job;
        if ((ns && job.namespace_ != ns) || job.status != JobStatus::Running) return false;
        job.status = JobStatus::Pending;
        job.scheduled_at = now;
        // Clears the traces of the broken-off run, including a cancel request, which would
        // otherwise carry over to the next run. The progress value is kept.
        job.started_at.reset();
        job.completed_at.reset();
        job.error.reset();
        job.cancel_requested = false;
        auto written = move_to_pending(**c, (*loaded)->text, job, JobStatus::Running, true, std::nullopt, true);
        if (!written) return fail(std::move(written).error());
        if (*written == "ok") return true;
        if (*written != "changed") return false;
    }
    return fail(cas_gave_up("requeue_job", job_id));
}

Status RedisStorage::update_progress(const std::string& job_id, std::int32_t progress, const Namespace& ns) {
    // The cast folds both bounds into one test: -1 becomes 4294967295 and fails like 101 does,
    // while 0 and 100 pass.
    if (static_cast<std::uint32_t>(progress) > 100) return fail(QueueError::Other{"progress must be between 0 and 100"});
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    for (int i = 0; i < kCasAttempts; ++i) {
        auto loaded = load_live(**c, job_id);
        if (!loaded) return fail(std::move(loaded).error());
        // Unlike the calls above, a missing job or one in another namespace is an error here. The
        // status is not looked at.
        if (!*loaded || (ns && (*loaded)->job.namespace_ != ns)) return fail(QueueError::JobNotFound{job_id});
        Job job = (*loaded)->job;
        job.progress = progress;
        auto json = job.to_json();
        if (!json) return fail(std::move(json).error());
        auto r = (*c)->run(script("replace_job"), {key({"job", job_id}), "", ""},
                           {job_id, (*loaded)->text, std::move(*json)});
        if (!r) return fail(std::move(r).error());
        if (r->str == "ok") return {};
        // A job that vanished between read and write is reported like one never found. Replies
        // other than "ok" and "gone" lead to another pass.
        if (r->str == "gone") return fail(QueueError::JobNotFound{job_id});
    }
    return fail(cas_gave_up("update_progress", job_id));
}

namespace {

// The job's dependents or prerequisites as stored; with a namespace, nothing for a job outside it.
Result<std::vector<std::string>> dependency_set(RedisStorage& s, const std::string& job_id, const Namespace& ns,
                                                std::string_view which) {
    if (ns) {
        auto job = s.get_job(job_id, ns);
        if (!job) return fail(std::move(job).error());
        // A job outside the namespace yields an empty list, the same answer as a job with no
        // dependencies, because SMEMBERS of a missing key is empty too.
        if (!*job) return std::vector<std::string>{};
    }
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    return read_members(**c, {"SMEMBERS", s.key({"job", job_id, which})});
}

}  // namespace

// Reads the same sets that cancel_dependents walks, one level deep and in no set order.
Result<std::vector<std::string>> RedisStorage::get_dependents(const std::string& job_id, const Namespace& ns) {
    return dependency_set(*this, job_id, ns, "dependents");
}

Result<std::vector<std::string>> RedisStorage::get_dependencies(const std::string& job_id, const Namespace& ns) {
    return dependency_set(*this, job_id, ns, "depends_on");
}

}  // namespace kestro::redis
