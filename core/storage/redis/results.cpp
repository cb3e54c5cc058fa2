// Outcomes of a run: completion, retry, cancellation on request, the dead-letter move, error
// history and task metrics. Each ending write re-reads the job and applies only while the document is
// unchanged, and with a fence only while the claim is still the dispatch's.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/storage/dead_letter_move.hpp"
#include "core/storage/redis/index_backfill.hpp"
#include "core/storage/redis/merged_writes.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/redis/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::redis {
namespace {

// Runs `attempt` (a read, a decision and a conditional write) until it answers something other than
// "the document changed under me".
template <class T, class F>
Result<T> until_settled(std::string_view operation, const std::string& id, F&& attempt) {
    for (int i = 0; i < kCasAttempts; ++i) {
        Result<std::optional<T>> r = attempt();
        if (!r) return fail(std::move(r).error());
        if (*r) return std::move(**r);
    }
    return fail(cas_gave_up(operation, id));
}

// The fence's own test of the document read: the job is live in `ns`, Running at the dispatched
// attempt. The claim is checked by the script that writes, against the same document.
Result<Job> fenced_job(const std::optional<RedisStorage::Loaded>& loaded, const EndingFence& fence,
                       const std::string& job_id, const Namespace& ns) {
    if (!loaded || (ns && loaded->job.namespace_ != ns)) return fail(QueueError::ExecutionClaimLost{job_id});
    if (loaded->job.status != JobStatus::Running || loaded->job.retry_count != fence.attempt)
        return fail(QueueError::ExecutionClaimLost{job_id});
    return loaded->job;
}

Result<std::optional<bool>> settle(const Result<std::string>& written, const std::string& id, bool gone_is_not_found) {
    if (!written) return fail(written.error());
    if (*written == "ok") return std::optional<bool>(true);
    if (*written == "changed") return std::optional<bool>{};
    if (*written == "claim_lost") return fail(QueueError::ExecutionClaimLost{id});
    if (gone_is_not_found) return fail(QueueError::JobNotFound{id});
    return std::optional<bool>(false);
}

}  // namespace

Status RedisStorage::complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                                  const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto done = until_settled<bool>("complete_job", job_id, [&]() -> Result<std::optional<bool>> {
        auto loaded = load_live(**c, job_id);
        if (!loaded) return fail(std::move(loaded).error());
        auto job = fenced_job(*loaded, fence, job_id, ns);
        if (!job) return fail(std::move(job).error());
        job->status = JobStatus::Complete;
        job->completed_at = now_ms();
        job->result = result;
        return settle(finalize_job(**c, (*loaded)->text, *job, JobStatus::Running, {.fence = fence}), job_id, false);
    });
    if (!done) return fail(std::move(done).error());
    // "gone" between the read and the write: another path ended it, so this outcome is stale.
    if (!*done) return fail(QueueError::ExecutionClaimLost{job_id});
    return {};
}

namespace {

// A success entry's ending from the document read for it: the job as Complete with its metric, or
// nothing when the entry is stale (the job gone, not Running at the fenced attempt, of another
// namespace). An entry without a fence completes whatever attempt of the job is Running.
struct Completion {
    Job ended;
    MetricEntry metric;
    EndingFence fence;
};

std::optional<Completion> completion_of(const BatchCompletion& entry, const std::optional<RedisStorage::Loaded>& loaded,
                                        const Namespace& ns) {
    const EndingFence fence =
        entry.fence ? *entry.fence : EndingFence{.attempt = loaded ? loaded->job.retry_count : 0};
    auto job = fenced_job(loaded, fence, entry.job_id, ns);
    if (!job) return std::nullopt;
    const std::int64_t now = now_ms();
    job->status = JobStatus::Complete;
    job->completed_at = now;
    job->result = entry.result;
    MetricEntry metric{uuid_v7(), entry.task_name, entry.job_id, entry.wall_time_ns, 0, true, now, job->namespace_};
    return Completion{std::move(*job), std::move(metric), fence};
}

// The script call that archives an entry Complete with its metric, from the document `read_text`.
Result<Connection::ScriptCall> completion_call(const RedisStorage& s, const std::string& read_text,
                                               const Completion& done) {
    return s.finalize_call(read_text, done.ended, JobStatus::Running, {.fence = done.fence, .metric = done.metric});
}

// The document's text is moved out of `doc` (it may be megabytes) once it reads.
Result<std::optional<RedisStorage::Loaded>> loaded_from(Reply& doc) {
    if (doc.is_nil()) return std::optional<RedisStorage::Loaded>{};
    if (!doc.is_string()) return fail(QueueError::Redis{"job read: unexpected reply"});
    auto job = Job::from_json(doc.str);
    if (!job) return fail(std::move(job).error());
    return std::optional<RedisStorage::Loaded>(RedisStorage::Loaded{std::move(doc.str), std::move(*job)});
}

// The finalize script's claim test: a stored claim belongs to the fence's owner (when it names one)
// and, when both sides carry an epoch, to the fence's epoch.
bool claim_is_fences(std::string_view claim, const EndingFence& fence) {
    if (fence.owner && !fence.owner->empty() && claim_owner(claim) != *fence.owner) return false;
    const auto stored = claim_epoch(claim);
    return !(stored && fence.epoch && *stored != std::to_string(*fence.epoch));
}

}  // namespace

namespace {

// At least the size of `job`'s document as the store writes it: a byte of a payload or result is at
// most four characters ("255,"), a character of a text at most six (an escape), the rest well under 1 KiB.
std::size_t document_bound(const Job& job) {
    std::size_t texts = job.id.size() + job.queue.size() + job.task_name.size();
    for (const auto* t : {&job.error, &job.unique_key, &job.metadata, &job.notes, &job.namespace_, &job.debounce_key})
        if (*t) texts += (*t)->size();
    return 1024 + 4 * (job.payload.size() + (job.result ? job.result->size() : 0)) + 6 * texts;
}

}  // namespace

void RedisStorage::note_taken(const std::vector<Job>& jobs) const {
    std::lock_guard lock(small_taken_mutex_);
    for (const Job& job : jobs) {
        if (document_bound(job) > kSmallDocument) continue;
        if (small_taken_.size() >= kSmallTakenKept) {
            const std::uint64_t older = takes_noted_ - kSmallTakenKept / 2;
            std::erase_if(small_taken_, [&](const auto& entry) { return entry.second < older; });
        }
        small_taken_.insert_or_assign(job.id, ++takes_noted_);
    }
}

// Every entry's document and claim are read under WATCH in one round trip and checked here as the
// finalize script checks them; the archive moves and metrics of the entries that pass are written by
// one MULTI/EXEC of plain commands, which the server runs at a fraction of a script's cost per write.
// When another client changed a watched key first (EXEC refused), or for a job holding a unique key
// (whose release is a compare-and-delete), the entries go through the finalize scripts instead, one
// batched call in one round trip, each decided again on its own should its document change. A stale
// entry is left out (false) and the others still complete; an unfenced entry whose job is not Running
// fails the call before anything is written, as on every store.
Result<std::vector<bool>> RedisStorage::complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns) {
    std::vector<bool> completed(completions.size(), false);
    if (completions.empty()) return completed;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // A document this store took small (note_taken) is read whole, in the one MGET that reads the
    // claims. Any other is read in pieces under the WATCH: its first piece in the same round trip, the
    // rest of a longer one after. One reply of a whole big document would hold the server while it
    // builds that reply (seconds at a hundred megabytes). A longer document that does not read (it
    // changed between its pieces) is read again from the WATCH on.
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<bool> whole(completions.size(), false);
    {
        std::lock_guard lock(small_taken_mutex_);
        for (std::size_t i = 0; i < completions.size(); ++i) {
            const auto at = small_taken_.find(completions[i].job_id);
            if (at == small_taken_.end()) continue;
            whole[i] = true;
            small_taken_.erase(at);
        }
    }
    Argv watch{"WATCH"};
    Argv mget{"MGET"};
    for (const auto& entry : completions) {
        watch.push_back(key({"job", entry.job_id}));
        watch.push_back(key({"exec_claim", entry.job_id}));
        mget.push_back(key({"exec_claim", entry.job_id}));
    }
    std::vector<Argv> reads{watch};
    for (std::size_t i = 0; i < completions.size(); ++i) {
        if (whole[i])
            mget.push_back(key({"job", completions[i].job_id}));
        else
            reads.push_back({"GETRANGE", key({"job", completions[i].job_id}), "0", std::to_string(kPiece - 1)});
    }
    reads.insert(reads.begin() + 1, mget);
    Reply claim_replies;
    std::vector<std::optional<RedisStorage::Loaded>> loaded(completions.size());
    for (int attempt = 0;; ++attempt) {
        auto replies = (**c).pipeline(reads);
        if (!replies) return fail(std::move(replies).error());
        if (replies->size() != reads.size()) return fail(QueueError::Redis{"MGET: unexpected reply"});
        Reply& values = (*replies)[1];
        if (!values.is_array() || values.elements.size() != mget.size() - 1)
            return fail(QueueError::Redis{"MGET: unexpected reply"});
        bool torn = false;
        std::size_t next_value = completions.size(), next_range = 2;
        for (std::size_t i = 0; i < completions.size() && !torn; ++i) {
            if (whole[i]) {
                auto one = loaded_from(values.elements[next_value++]);
                if (!one) return fail(std::move(one).error());
                loaded[i] = std::move(*one);
                continue;
            }
            Reply& doc = (*replies)[next_range++];
            if (!doc.is_string()) return fail(QueueError::Redis{"GETRANGE: unexpected reply"});
            // A document is never empty: an empty range is a document that is gone.
            if (doc.str.empty()) doc = Reply{};
            const bool pieces = doc.str.size() == kPiece;
            if (pieces) KESTRO_TRY((**c).read_rest(key({"job", completions[i].job_id}), doc.str, kPiece));
            auto one = loaded_from(doc);
            torn = !one && pieces && attempt < 2;
            if (torn) continue;
            if (!one) return fail(std::move(one).error());
            loaded[i] = std::move(*one);
        }
        if (torn) {
            KESTRO_TRY((**c).command({"UNWATCH"}));
            continue;
        }
        values.elements.resize(completions.size());
        claim_replies = std::move(values);
        break;
    }

    std::vector<std::optional<Completion>> endings(completions.size());
    std::vector<std::vector<Argv>> writes;  // each moved entry's
    std::vector<std::size_t> moved;         // written by the transaction
    std::vector<std::size_t> scripted;  // left to the finalize scripts
    std::unordered_set<std::string> ending;  // a job listed twice is gone after its first entry that holds
    for (std::size_t i = 0; i < completions.size(); ++i) {
        auto& done = endings[i];
        if (!ending.contains(completions[i].job_id)) done = completion_of(completions[i], loaded[i], ns);
        if (!done) {
            if (!completions[i].fence) {
                KESTRO_TRY((**c).command({"UNWATCH"}));
                return fail(QueueError::JobNotFound{completions[i].job_id});
            }
            continue;
        }
        const Reply& claim = claim_replies.elements[i];
        if (claim.is_string() && !claim_is_fences(claim.str, done->fence)) {
            done.reset();
            continue;
        }
        ending.insert(completions[i].job_id);
        if (done->ended.unique_key) {
            scripted.push_back(i);
            continue;
        }
        auto json = done->ended.to_json();
        if (!json) return fail(std::move(json).error());
        auto metric = done->metric.to_json();
        if (!metric) return fail(std::move(metric).error());
        archive_writes(writes.emplace_back(), done->ended, JobStatus::Running, std::move(*json));
        append_metric_writes(*this, writes.back(), done->metric, std::move(*metric));
        moved.push_back(i);
    }
    std::optional<QueueError> failed;
    if (moved.empty()) {
        KESTRO_TRY((**c).command({"UNWATCH"}));
    } else {
        const MergedWrites merged = merge_writes(writes);
        auto applied = (**c).transaction(merged.commands, true);
        if (!applied) return fail(std::move(applied).error());
        if (*applied && (*applied)->size() == merged.commands.size()) {
            // A write that failed fails the entries it carried only: the others' writes applied all the same.
            std::vector<bool> refused(moved.size(), false);
            for (std::size_t k = 0; k < merged.commands.size(); ++k) {
                const Reply& r = (**applied)[k];
                if (r.type != Reply::Type::Error) continue;
                for (const std::size_t e : merged.entries[k]) refused[e] = true;
                if (!failed) failed = QueueError::Redis{r.str};
            }
            for (std::size_t k = 0; k < moved.size(); ++k) completed[moved[k]] = !refused[k];
        } else if (*applied) {
            return fail(QueueError::Redis{"EXEC: unexpected reply"});
        } else {
            // A watched key changed: every entry is decided again by its script.
            scripted.insert(scripted.end(), moved.begin(), moved.end());
        }
    }
    if (scripted.empty()) {
        if (failed) return fail(std::move(*failed));
        return completed;
    }

    // The endings already worked out for them, from the documents read under WATCH.
    std::vector<Connection::ScriptCall> calls;
    for (std::size_t i : scripted) {
        auto call = completion_call(*this, loaded[i]->text, *endings[i]);
        if (!call) return fail(std::move(call).error());
        calls.push_back(std::move(*call));
    }
    auto replies = finalize_each(**c, calls);
    if (!replies) return fail(std::move(replies).error());

    for (std::size_t k = 0; k < scripted.size(); ++k) {
        BatchCompletion& entry = completions[scripted[k]];
        const Reply& reply = (*replies)[k];
        if (!reply.is_string()) {
            if (!failed)
                failed = QueueError::Redis{reply.type == Reply::Type::Error ? reply.str : "finalize_job: unexpected reply"};
            continue;
        }
        std::string answer = reply.str;
        // Changed since the read (a progress report, a cancel request): read it again and decide anew.
        auto done = until_settled<bool>("complete_batch", entry.job_id, [&]() -> Result<std::optional<bool>> {
            if (answer == "ok") return std::optional<bool>(true);
            if (answer == "gone" || answer == "claim_lost") return std::optional<bool>(false);
            auto loaded = load_live(**c, entry.job_id);
            if (!loaded) return fail(std::move(loaded).error());
            auto again = completion_of(entry, *loaded, ns);
            if (!again) return std::optional<bool>(false);
            auto call = completion_call(*this, (*loaded)->text, *again);
            if (!call) return fail(std::move(call).error());
            auto r = (**c).run(script("finalize_job"), call->keys, call->args);
            if (!r) return fail(std::move(r).error());
            if (!r->is_string()) return fail(QueueError::Redis{"finalize_job: unexpected reply"});
            answer = r->str;
            return std::optional<bool>{};
        });
        if (!done) {
            if (!failed) failed = std::move(done).error();
            continue;
        }
        if (!*done && !entry.fence) {
            if (!failed) failed = QueueError::JobNotFound{entry.job_id};
            continue;
        }
        completed[scripted[k]] = *done;
    }
    if (failed) return fail(std::move(*failed));
    return completed;
}

namespace {

// Retry, reschedule and hand-back: the job back to Pending at `at`. A retry and a hand-back are fenced and
// drop the claim in the same script; a reschedule is neither.
Status back_to_pending(RedisStorage& s, std::string_view operation, const std::string& job_id, std::int64_t at,
                       const Namespace& ns, bool count_retry, bool drop_claim, const std::optional<EndingFence>& fence) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    auto done = until_settled<bool>(operation, job_id, [&]() -> Result<std::optional<bool>> {
        auto loaded = s.load_live(**c, job_id);
        if (!loaded) return fail(std::move(loaded).error());
        Job job;
        if (fence) {
            auto fenced = fenced_job(*loaded, *fence, job_id, ns);
            if (!fenced) return fail(std::move(fenced).error());
            job = std::move(*fenced);
        } else {
            if (!*loaded || (ns && (*loaded)->job.namespace_ != ns)) return fail(QueueError::JobNotFound{job_id});
            job = (*loaded)->job;
        }
        const JobStatus previous = job.status;
        job.status = JobStatus::Pending;
        job.scheduled_at = at;
        job.started_at.reset();
        job.completed_at.reset();
        job.error.reset();
        if (count_retry && job.retry_count < std::numeric_limits<std::int32_t>::max()) ++job.retry_count;
        return settle(s.move_to_pending(**c, (*loaded)->text, job, previous, drop_claim, fence, false), job_id,
                      !fence);
    });
    if (!done) return fail(std::move(done).error());
    if (!*done) return fail(QueueError::ExecutionClaimLost{job_id});
    return {};
}

}  // namespace

Status RedisStorage::retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence,
                               const Namespace& ns) {
    return back_to_pending(*this, "retry_job", job_id, retry_at, ns, true, true, fence);
}

Status RedisStorage::reschedule_job(const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns) {
    return back_to_pending(*this, "reschedule_job", job_id, scheduled_at, ns, false, false, std::nullopt);
}

Result<bool> RedisStorage::hand_back_job(const std::string& job_id, std::int64_t scheduled_at, const EndingFence& fence,
                                         const Namespace& ns) {
    Status done = back_to_pending(*this, "hand_back_job", job_id, scheduled_at, ns, false, true, fence);
    if (done) return true;
    if (done.error().is<QueueError::ExecutionClaimLost>()) return false;
    return fail(std::move(done).error());
}

// The job ends, then its waiting dependents. The two are separate writes here; should the process
// die between them, dequeue cancels a dependent whose prerequisite is archived as not Complete, so
// none waits for ever.
Status RedisStorage::mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto done = until_settled<bool>("mark_cancelled", job_id, [&]() -> Result<std::optional<bool>> {
        auto loaded = load_live(**c, job_id);
        if (!loaded) return fail(std::move(loaded).error());
        auto job = fenced_job(*loaded, fence, job_id, ns);
        if (!job) return fail(std::move(job).error());
        job->status = JobStatus::Cancelled;
        job->completed_at = now_ms();
        job->error = "cancelled by request";
        return settle(finalize_job(**c, (*loaded)->text, *job, JobStatus::Running,
                                   {.fence = fence, .drop_cancel_request = true}),
                      job_id, false);
    });
    if (!done) return fail(std::move(done).error());
    if (!*done) return fail(QueueError::ExecutionClaimLost{job_id});
    return cancel_dependents(job_id, "dependency cancelled", ns);
}

Status RedisStorage::move_to_dead_letter(const Job& job, const std::string& error,
                                         const std::optional<std::string>& marker, bool shed,
                                         const std::optional<EndingFence>& fence) {
    const std::int64_t failed_at = now_ms();
    const DeadJobEntry entry = dead_letter_entry(job, uuid_v7(), error, marker, shed, failed_at);
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto moved = until_settled<std::optional<Namespace>>("move_to_dead_letter", job.id,
                                                         [&]() -> Result<std::optional<std::optional<Namespace>>> {
        auto loaded = load_live(**c, job.id);
        if (!loaded) return fail(std::move(loaded).error());
        Job ended;
        if (fence) {
            auto fenced = fenced_job(*loaded, *fence, job.id, std::nullopt);
            if (!fenced) return fail(std::move(fenced).error());
            ended = std::move(*fenced);
        } else {
            // A job another path already ended must not be counted dead a second time.
            if (!*loaded || is_finished((*loaded)->job.status))
                return std::optional<std::optional<Namespace>>(std::optional<Namespace>{});
            ended = (*loaded)->job;
        }
        const JobStatus previous = ended.status;
        ended.status = JobStatus::Dead;
        ended.error = error;
        ended.completed_at = failed_at;
        auto written = finalize_job(**c, (*loaded)->text, ended, previous, {.fence = fence, .dead_letter = entry});
        if (!written) return fail(std::move(written).error());
        if (*written == "changed") return std::optional<std::optional<Namespace>>{};
        if (*written == "claim_lost" || (fence && *written == "gone"))
            return fail(QueueError::ExecutionClaimLost{job.id});
        if (*written != "ok") return std::optional<std::optional<Namespace>>(std::optional<Namespace>{});
        return std::optional<std::optional<Namespace>>(std::optional<Namespace>(ended.namespace_));
    });
    if (!moved) return fail(std::move(moved).error());
    if (!*moved) return {};
    // As for a cancellation: should the process die before this, dequeue cancels the dependents.
    return cancel_dependents(job.id, "dependency failed", **moved);
}

Status RedisStorage::record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                      const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return fail(std::move(job).error());
        if (!*job) return {};
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    JobError rec{uuid_v7(), job_id, attempt, error, now_ms()};
    auto json = rec.to_json();
    if (!json) return fail(std::move(json).error());
    // Filed first by its time (an entry whose list never came is dropped when it comes due), so that
    // the retention purge finds every list by what is due.
    KESTRO_TRY((*c)->pipeline({{"ZADD", key({"errors", "by_time"}), "LT", std::to_string(rec.failed_at), job_id},
                               {"RPUSH", key({"job_errors", job_id}), *json}}));
    return {};
}

Result<std::vector<JobError>> RedisStorage::get_job_errors(const std::string& job_id, const Namespace& ns) {
    std::vector<JobError> out;
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return fail(std::move(job).error());
        if (!*job) return out;
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = (*c)->command({"LRANGE", key({"job_errors", job_id}), "0", "-1"});
    if (!r) return fail(std::move(r).error());
    auto items = reply_strings(*r);
    if (!items) return fail(std::move(items).error());
    for (const auto& item : *items) {
        auto rec = JobError::from_json(item);
        if (!rec) return fail(std::move(rec).error());
        out.push_back(std::move(*rec));
    }
    std::stable_sort(out.begin(), out.end(), [](const JobError& a, const JobError& b) { return a.attempt < b.attempt; });
    return out;
}

Result<std::vector<std::string>> scan_keys(Connection& c, const std::string& pattern) {
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
        auto r = c.command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"});
        if (!r) return fail(std::move(r).error());
        if (!r->is_array() || r->elements.size() != 2 || !r->elements[0].is_string())
            return fail(QueueError::Redis{"SCAN: unexpected reply"});
        cursor = r->elements[0].str;
        auto batch = reply_strings(r->elements[1]);
        if (!batch) return fail(std::move(batch).error());
        keys.insert(keys.end(), batch->begin(), batch->end());
    } while (cursor != "0");
    return keys;
}

namespace {

// Runs purge_job_errors on the list of job `id`: the records it dropped, and whether the list had no
// entry in the time index.
Result<std::pair<std::uint64_t, bool>> purge_error_list(const RedisStorage& s, Connection& c, const std::string& id,
                                                        std::int64_t cutoff) {
    auto r = c.run(script("purge_job_errors"), {s.key({"job_errors", id}), s.key({"errors", "by_time"})},
                   {std::to_string(cutoff), id});
    if (!r) return fail(std::move(r).error());
    if (!r->is_array() || r->elements.size() != 2 || r->elements[0].type != Reply::Type::Integer)
        return fail(QueueError::Redis{"purge_job_errors: unexpected reply"});
    return std::pair{static_cast<std::uint64_t>(r->elements[0].integer), r->elements[1].integer == 1};
}

BackfillWalk error_lists_walk(const RedisStorage& s) {
    return {s.key({"errors", "by_time", "walk"}),
            {"SCAN"},
            {"MATCH", s.key({"job_errors", "*"}), "COUNT", std::string(kBackfillCount)}};
}

// Lists due per read of the index, and the most reads one purge makes.
constexpr std::int64_t kErrorPage = 500;
constexpr int kErrorPages = 200;

}  // namespace

// The purge reads the lists whose oldest record is older than the cutoff from their time index
// (written with each record): its work follows what is due, not the keys the database holds. Lists an
// earlier build wrote without the index are purged and filed by a walk of the keyspace a bounded step
// per purge, which ends once it has covered it (index_backfill.hpp).
Result<std::uint64_t> RedisStorage::purge_job_errors(std::int64_t cutoff) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    std::uint64_t count = 0;
    const std::string stem = key({"job_errors", ""});
    KESTRO_TRY(backfill_step(**c, error_lists_walk(*this), [&](const std::vector<std::string>& keys) -> Result<bool> {
        bool unfiled = false;
        for (const auto& k : keys) {
            if (!k.starts_with(stem)) continue;
            auto purged = purge_error_list(*this, **c, k.substr(stem.size()), cutoff);
            if (!purged) return fail(std::move(purged).error());
            count += purged->first;
            unfiled = unfiled || purged->second;
        }
        return unfiled;
    }));
    // Each list purged is filed again at its oldest record left (not before the cutoff), or dropped.
    for (int page = 0; page < kErrorPages; ++page) {
        auto ids = read_members(**c, {"ZRANGEBYSCORE", key({"errors", "by_time"}), "-inf",
                                      "(" + std::to_string(cutoff), "LIMIT", "0", std::to_string(kErrorPage)});
        if (!ids) return fail(std::move(ids).error());
        for (const auto& id : *ids) {
            auto purged = purge_error_list(*this, **c, id, cutoff);
            if (!purged) return fail(std::move(purged).error());
            count += purged->first;
        }
        if (static_cast<std::int64_t>(ids->size()) < kErrorPage) break;
    }
    return count;
}

// What the purge with the same cutoff would drop: the lists due by the index, and while the walk for
// lists an earlier build wrote is not over, those it has yet to come to.
Result<std::int64_t> count_job_errors_before(const RedisStorage& s, std::int64_t cutoff) {
    auto c = s.connect();
    if (!c) return fail(std::move(c).error());
    std::unordered_set<std::string> lists;
    for (std::int64_t offset = 0;; offset += kErrorPage) {
        auto ids = read_members(**c, {"ZRANGEBYSCORE", s.key({"errors", "by_time"}), "-inf", "(" + std::to_string(cutoff),
                                      "LIMIT", std::to_string(offset), std::to_string(kErrorPage)});
        if (!ids) return fail(std::move(ids).error());
        for (const auto& id : *ids) lists.insert(s.key({"job_errors", id}));
        if (static_cast<std::int64_t>(ids->size()) < kErrorPage) break;
    }
    const BackfillWalk walk = error_lists_walk(s);
    auto at = backfill_cursor(**c, walk);
    if (!at) return fail(std::move(at).error());
    if (*at) {
        std::string cursor = std::move(**at);
        do {
            auto found = backfill_scan(**c, walk, cursor);
            if (!found) return fail(std::move(found).error());
            cursor = std::move(found->first);
            lists.insert(found->second.begin(), found->second.end());
        } while (cursor != "0");
    }
    std::int64_t count = 0;
    for (const auto& k : lists) {
        auto r = (*c)->command({"LRANGE", k, "0", "-1"});
        if (!r) return fail(std::move(r).error());
        auto items = reply_strings(*r);
        if (!items) return fail(std::move(items).error());
        for (const auto& item : *items) {
            auto rec = JobError::from_json(item);
            if (rec && rec->failed_at < cutoff) ++count;
        }
    }
    return count;
}

void append_metric_writes(const RedisStorage& s, std::vector<Argv>& cmds, const MetricEntry& m, std::string json) {
    const std::string at = std::to_string(m.recorded_at);
    cmds.push_back({"SET", s.key({"metric", m.id}), std::move(json)});
    cmds.push_back({"ZADD", s.key({"metrics", "all"}), at, m.id});
    cmds.push_back({"ZADD", s.key({"metrics", "by_task", m.task_name}), at, m.id});
}

Status RedisStorage::record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                                   std::int64_t memory_bytes, bool succeeded, const Namespace& ns) {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    MetricEntry m{uuid_v7(), task_name, job_id, wall_time_ns, memory_bytes, succeeded, now_ms(), ns};
    auto json = m.to_json();
    if (!json) return fail(std::move(json).error());
    std::vector<Argv> cmds;
    append_metric_writes(*this, cmds, m, std::move(*json));
    KESTRO_TRY((*c)->pipeline(cmds));
    return {};
}

}  // namespace kestro::redis
