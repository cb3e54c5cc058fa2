// Facade: enqueue, dequeue and claims, results, cancellation and the dead-letter move.
#include "core/storage/dead_letter_move.hpp"
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace kestro {

// Carries jobs from enqueue through dequeue and claim to an ending: completion, retry,
// cancellation, hand-back or the dead-letter move. Where the backends differ, the path is chosen
// at compile time inside the visited lambda, either by naming the store type or by asking whether
// it has a certain member. Ending calls take an EndingFence that goes to the backend unchanged, so
// the decision whether a worker may still end a job is made there. The unique enqueues reduce the
// backend's richer entries to plain jobs.
Result<Job> Storage::enqueue(NewJob job) {
    return visit([&](auto& s) { return s.enqueue(std::move(job)); });
}

Result<std::vector<Job>> Storage::enqueue_batch(std::vector<NewJob> jobs) {
    return visit([&](auto& s) { return s.enqueue_batch(std::move(jobs)); });
}

// Returns at most one job. The SQL stores get the whole queue list and the LIFO map in one call,
// while Redis is asked queue by queue in the order given. For queues a and b with a empty, Redis
// gets two calls and b's job is returned; if a has a job, b is not asked. An empty queue list on
// Redis gives an empty optional, not an error.
Result<std::optional<Job>> Storage::dequeue(const std::vector<std::string>& queues, std::int64_t now,
                                            const Namespace& ns, const LifoMap& lifo,
                                            const std::vector<std::string>& passed_over) {
    // The return type is spelled out because the Redis branch returns both a Result and a bare
    // optional, from which a single type could not be deduced.
    return visit([&](auto& s) -> Result<std::optional<Job>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, redis::RedisStorage>) {
            // Redis serves one queue per call, each in the order of its own pending index.
            for (const auto& queue : queues) {
                auto job = s.dequeue(queue, now, ns, passed_over);
                // Stops at an error as well as at a job, so a failing queue is reported and not
                // passed over as if it were empty.
                if (!job || *job) return job;
            }
            return std::optional<Job>{};
        } else {
            return s.dequeue(queues, now, ns, lifo, passed_over);
        }
    });
}

Result<std::vector<Job>> Storage::dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                const Namespace& ns, std::uint64_t max, const LifoMap& lifo) {
    return visit([&](auto& s) { return s.dequeue_batch(queues, now, ns, max, lifo); });
}

// The answer depends on whether the store type declares kTakeCommitsApart, not on the value of
// that member: a store declaring it as false would still give true. A backend opts out by leaving
// the member out.
bool Storage::takes_commit_apart() const {
    // Goes to the variant directly, so the lambda receives the pointer and not the store. That is
    // why the type is taken from the dereferenced pointer, with const and reference stripped
    // before the member is named.
    return std::visit([](const auto& store) { return requires { std::decay_t<decltype(*store)>::kTakeCommitsApart; }; },
                      backend_);
}

Result<ClaimedBatch> Storage::dequeue_claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                 const Namespace& ns, std::uint64_t max, const LifoMap& lifo,
                                                 const std::string& owner,
                                                 const std::vector<std::string>& passed_over) {
    return visit([&](auto& s) { return s.dequeue_claim_batch(queues, now, ns, max, lifo, owner, passed_over); });
}

// There are three outcomes: an error, an empty optional when no claim was granted, and a number
// when one was. Both outer layers have to be checked before the number is read.
Result<std::optional<std::int64_t>> Storage::claim_execution(const std::string& job_id, const std::string& owner) {
    return visit([&](auto& s) { return s.claim_execution(job_id, owner); });
}

Result<std::optional<std::int64_t>> Storage::claim_taken(const Job& job, const std::string& owner) {
    return visit([&](auto& s) { return s.claim_taken(job, owner); });
}

Result<std::vector<std::optional<std::int64_t>>> Storage::claim_execution_batch(const std::vector<std::string>& job_ids,
                                                                                const std::string& owner) {
    return visit([&](auto& s) { return s.claim_execution_batch(job_ids, owner); });
}

// Old and new owner go down in one call, so the backend can check the current holder and replace
// it together. Clearing the claim and claiming again would let a third worker in between.
Result<std::optional<std::int64_t>> Storage::reclaim_execution(const std::string& job_id, const std::string& old_owner,
                                                               const std::string& new_owner,
                                                               std::optional<std::int64_t> owner_stale_before) {
    return visit([&](auto& s) { return s.reclaim_execution(job_id, old_owner, new_owner, owner_stale_before); });
}

Status Storage::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.clear_execution_claim(job_id, ns); });
}

Status Storage::reschedule_job(const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns) {
    return visit([&](auto& s) { return s.reschedule_job(job_id, scheduled_at, ns); });
}

Result<bool> Storage::hand_back_job(const std::string& job_id, std::int64_t scheduled_at, const EndingFence& fence,
                                    const Namespace& ns) {
    return visit([&](auto& s) { return s.hand_back_job(job_id, scheduled_at, fence, ns); });
}

// Uses the backend's batch call where there is one and otherwise loops over the single hand-back,
// giving one bool per input in input order. The loop is not all-or-nothing: with five jobs and an
// error on the third, the first two calls have already taken effect, the last two are never tried,
// and the caller receives only the error.
Result<std::vector<bool>> Storage::hand_back_jobs(const std::vector<JobHandBack>& jobs, const Namespace& ns) {
    return visit([&](auto& s) -> Result<std::vector<bool>> {
        // The test is on the expression itself, so a backend gains the batch path by adding a
        // matching member, with no change here. The branch not taken is discarded for that store
        // type, which lets the call to an absent member compile.
        if constexpr (requires { s.hand_back_jobs(jobs, ns); }) {
            return s.hand_back_jobs(jobs, ns);
        } else {
            std::vector<bool> out;
            out.reserve(jobs.size());
            for (const auto& back : jobs) {
                auto one = s.hand_back_job(back.job_id, back.scheduled_at, back.fence, ns);
                if (!one) return std::unexpected(std::move(one).error());
                out.push_back(*one);
            }
            return out;
        }
    });
}

Result<bool> Storage::check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                                  std::optional<std::int64_t> epoch, const Namespace& ns) {
    return visit([&](auto& s) { return s.check_fence(job_id, owner, attempt, epoch, ns); });
}

Status Storage::complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                             const Namespace& ns) {
    return visit([&](auto& s) { return s.complete_job(job_id, std::move(result), fence, ns); });
}

Result<std::vector<bool>> Storage::complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns) {
    return visit([&](auto& s) { return s.complete_batch(std::move(completions), ns); });
}

// Completes the batch and, on backends that support it, brings back breaker state in the same
// call. On the others the second field is std::nullopt, which means the breakers were not read,
// not that there are none. A caller that needs them must then read them separately.
Result<CompletedBatch> Storage::complete_batch_reading_breakers(std::vector<BatchCompletion> completions,
                                                                const Namespace& ns) {
    return visit([&](auto& s) -> Result<CompletedBatch> {
        // The operand of requires is never evaluated, so this std::move takes nothing and the
        // completions are still whole for the branch that runs.
        if constexpr (requires { s.complete_batch_reading_breakers(std::move(completions), ns); }) {
            return s.complete_batch_reading_breakers(std::move(completions), ns);
        } else {
            auto done = s.complete_batch(std::move(completions), ns);
            if (!done) return std::unexpected(std::move(done).error());
            return CompletedBatch{std::move(*done), std::nullopt};
        }
    });
}

// A missing memory figure is passed on as 0, so from here down an unmeasured job looks the same as
// one measured at zero bytes.
Status Storage::record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                              std::optional<std::int64_t> memory_bytes, bool succeeded, const Namespace& ns) {
    return visit([&](auto& s) {
        return s.record_metric(task_name, job_id, wall_time_ns, memory_bytes.value_or(0), succeeded, ns);
    });
}

Status Storage::record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                                 const Namespace& ns) {
    return visit([&](auto& s) { return s.record_job_error(job_id, attempt, error, ns); });
}

Status Storage::retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence,
                          const Namespace& ns) {
    return visit([&](auto& s) { return s.retry_job(job_id, retry_at, fence, ns); });
}

Status Storage::mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns) {
    return visit([&](auto& s) { return s.mark_cancelled(job_id, fence, ns); });
}

Result<bool> Storage::cancel_job(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.cancel_job(job_id, ns); });
}

Status Storage::cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns) {
    return visit([&](auto& s) { return s.cancel_dependents(job_id, reason, ns); });
}

Result<bool> Storage::request_cancel(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.request_cancel(job_id, ns); });
}

Result<bool> Storage::is_cancel_requested(const std::string& job_id, const Namespace& ns) {
    return visit([&](auto& s) { return s.is_cancel_requested(job_id, ns); });
}

Result<bool> Storage::requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns) {
    return visit([&](auto& s) { return s.requeue_job(job_id, now, ns); });
}

// Each store has its own route: a member function on Redis, free functions taking the store for
// SQLite and Postgres. The fence is optional here, unlike in complete_job, retry_job and
// mark_cancelled, so a caller that holds no claim can still make the move.
Status Storage::move_to_dead_letter(const Job& job, const std::string& error, const std::optional<std::string>& marker,
                                    bool shed, const std::optional<EndingFence>& fence) {
    return visit([&](auto& s) -> Status {
        using Store = std::decay_t<decltype(s)>;
        // The final else covers every store that is neither Redis nor SQLite. A new backend type
        // would fall through to the Postgres function, so it needs a branch of its own before that
        // one.
        if constexpr (std::is_same_v<Store, redis::RedisStorage>)
            return s.move_to_dead_letter(job, error, marker, shed, fence);
        else if constexpr (std::is_same_v<Store, sqlite::SqliteStorage>)
            return move_to_dead_letter_sqlite(s, job, error, marker, shed, fence);
        else
            return postgres::move_to_dead_letter_pg(s, job, error, marker, shed, fence);
    });
}

}  // namespace kestro

namespace kestro {

// The backend answers with an entry that wraps the job. Only the job is kept, so anything else in
// the entry does not reach the caller.
Result<Job> Storage::enqueue_unique(NewJob job) {
    auto r = visit([&](auto& s) { return s.enqueue_unique(std::move(job)); });
    if (!r) return std::unexpected(std::move(r).error());
    // A member of the Result is not moved implicitly on return, so without std::move the job would
    // be copied.
    return std::move(r->job);
}

// Unwraps each entry to its job in the order the backend returned them. If the batch call fails,
// the error is returned and no partial list is built.
Result<std::vector<Job>> Storage::enqueue_unique_batch(std::vector<NewJob> jobs) {
    auto r = visit([&](auto& s) { return s.enqueue_unique_batch(std::move(jobs)); });
    if (!r) return std::unexpected(std::move(r).error());
    std::vector<Job> out;
    out.reserve(r->size());
    for (auto& entry : *r) out.push_back(std::move(entry.job));
    return out;
}

Result<Job> Storage::enqueue_debounced(NewJob job, const DebounceOptions& options) {
    return visit([&](auto& s) { return s.enqueue_debounced(std::move(job), options); });
}

}  // namespace kestro
