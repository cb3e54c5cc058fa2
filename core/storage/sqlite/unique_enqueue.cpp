// Unique enqueue (one live job per key and namespace) and debounced enqueue (one Pending job per burst).
#include <algorithm>

#include <fmt/format.h>

#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"

namespace kestro::sqlite {

namespace {

// Creates jobs under two deduplication rules, doing the lookup and the insert in one immediate
// write transaction. The unique paths return the live job that already holds the key, flagged
// true, or insert a new one flagged false; an insert that still hits a unique index leads to
// another attempt. The debounced path moves the start of a Pending job with the same key, and
// inserts only when it finds none it may move. The Job is built before the transaction opens, so a
// repeated attempt inserts the same job, not a fresh one.
constexpr auto kSqlite = sql::Dialect::Sqlite;
// Counts the first try too; only a unique violation leads to another.
constexpr int kAttempts = 3;

// The outer Result carries a failed query, the inner optional is empty when no live job holds the
// key, so callers test both.
Result<std::optional<Job>> live_holder(SqliteConnection& c, const std::string& key, const Namespace& ns) {
    return query_one(c, sql::jobs_live_unique_select_sql(kSqlite, key, ns), sql::read_job_record);
}

// Runs `body` in one immediate transaction and notes whether it failed on a unique index, which the
// caller answers with another attempt.
template <class F>
auto attempt(SqliteStorage& store, bool& unique_violation, F&& body) {
    // The flag belongs to the caller and outlives one attempt; without the reset, an earlier
    // violation would make a later, unrelated failure look retryable.
    unique_violation = false;
    return in_write(store, TxKind::Immediate, [&](SqliteConnection& c) {
        auto r = body(c);
        // The error kind is tested first because a body can also fail for reasons outside SQLite,
        // such as a rejected dependency, and the connection's last code then says nothing about
        // that failure. The code is read here, before the end of the transaction can run anything
        // else on the connection.
        if (!r && r.error().template is<QueueError::Storage>() && is_unique_violation_code(c.last_error_code()))
            unique_violation = true;
        return r;
    });
}

}  // namespace

// Returns the first rule broken. enqueue_debounced relies on it to dereference debounce_key
// without testing it again.
Status validate_debounce(const NewJob& job, const DebounceOptions& o) {
    if (!job.debounce_key || job.debounce_key->empty())
        return fail(QueueError::Config{"enqueue_debounced requires a non-empty debounce_key"});
    if (o.window_ms <= 0) return fail(QueueError::Config{fmt::format("debounce window_ms must be positive, got {}", o.window_ms)});
    // Equal values pass: with both at 5000, a job created at 100000 is held to a start of 105000
    // however many calls follow.
    if (o.max_wait_ms < o.window_ms)
        return fail(QueueError::Config{
            fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})", o.max_wait_ms, o.window_ms)});
    // Zero is accepted: no new job can then be inserted, while an existing Pending one can still
    // be moved.
    if (o.max_pending && *o.max_pending < 0)
        return fail(QueueError::Config{fmt::format(
            "debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, not a negative cap",
            *o.max_pending)});
    return {};
}

Result<UniqueEnqueue> SqliteStorage::enqueue_unique(NewJob request) {
    // Copied before request is moved away, since each attempt needs the list again.
    const std::vector<std::string> depends_on = request.depends_on;
    const Job job = Job::from_new(std::move(request));
    bool unique_violation = false;
    for (int i = 0; i < kAttempts; ++i) {
        auto done = attempt(*this, unique_violation, [&](SqliteConnection& c) -> Result<UniqueEnqueue> {
            // A job without a unique key skips the lookup and goes straight to the insert.
            if (job.unique_key) {
                auto holder = live_holder(c, *job.unique_key, job.namespace_);
                if (!holder) return error_of(std::move(holder).error());
                if (*holder) return UniqueEnqueue{std::move(**holder), true};
            }
            for (const auto& prerequisite : depends_on) KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
            KESTRO_TRY(insert_job_with_dependencies(c, job, depends_on));
            return UniqueEnqueue{job, false};
        });
        // Success leaves here, and so does a failure other than a unique violation.
        if (done || !unique_violation) return done;
        // An empty lookup means the holder stopped being live in the meantime, so the key may be
        // free and the loop tries again.
        if (job.unique_key) {
            // Another writer took the key first: its job is the answer.
            auto holder = with_connection(*this, [&](SqliteConnection& c) { return live_holder(c, *job.unique_key, job.namespace_); });
            if (!holder) return error_of(std::move(holder).error());
            if (*holder) return UniqueEnqueue{std::move(**holder), true};
        }
    }
    return error_of(QueueError::Other{"enqueue_unique: unique key contended across retries"});
}

// Handles the whole batch in one transaction and gives one result per request, in request order.
// Lookups see rows inserted earlier in the same transaction, so a key repeated within the batch
// resolves to the job its first request inserted.
Result<std::vector<UniqueEnqueue>> SqliteStorage::enqueue_unique_batch(std::vector<NewJob> requests) {
    std::vector<std::vector<std::string>> depends_on;
    std::vector<Job> jobs;
    for (auto& request : requests) {
        // Both vectors grow together, so index k pairs a job with its prerequisites.
        depends_on.push_back(request.depends_on);
        jobs.push_back(Job::from_new(std::move(request)));
    }
    bool unique_violation = false;
    for (int i = 0; i < kAttempts; ++i) {
        auto done = attempt(*this, unique_violation, [&](SqliteConnection& c) -> Result<std::vector<UniqueEnqueue>> {
            // Built inside the body, so a repeated attempt starts from an empty list.
            std::vector<UniqueEnqueue> out;
            for (std::size_t k = 0; k < jobs.size(); ++k) {
                const Job& job = jobs[k];
                if (job.unique_key) {
                    auto holder = live_holder(c, *job.unique_key, job.namespace_);
                    if (!holder) return error_of(std::move(holder).error());
                    if (*holder) {
                        out.push_back(UniqueEnqueue{std::move(**holder), true});
                        continue;
                    }
                }
                for (const auto& prerequisite : depends_on[k]) KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
                KESTRO_TRY(insert_job_with_dependencies(c, job, depends_on[k]));
                out.push_back(UniqueEnqueue{job, false});
            }
            return out;
        });
        // No lookup is needed between attempts, because the next one looks up each key again from
        // the first job on.
        if (done || !unique_violation) return done;
    }
    return error_of(QueueError::Other{"enqueue_unique_batch: unique key contended across retries"});
}

Result<Job> SqliteStorage::enqueue_debounced(NewJob request, const DebounceOptions& options) {
    KESTRO_TRY(validate_debounce(request, options));
    const std::vector<std::string> depends_on = request.depends_on;
    Job job = Job::from_new(std::move(request));
    // One clock reading serves both fields, so a new job waits exactly window_ms from its creation
    // unless the addition saturates.
    const std::int64_t now = now_ms();
    job.created_at = now;
    job.scheduled_at = saturating_add(now, options.window_ms);
    const std::string key = *job.debounce_key;
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<Job> {
        // Candidates are read without their payload, as only the id and created_at are used; the
        // full job is read back after the update.
        auto candidates = query_as(c, sql::jobs_debounce_pending_select_sql(kSqlite, key, job.namespace_),
                                   sql::read_job_no_payload);
        if (!candidates) return error_of(std::move(candidates).error());
        std::optional<Job> target;
        if (!candidates->empty()) {
            std::vector<std::string> ids;
            for (const auto& candidate : *candidates) ids.push_back(candidate.id);
            auto claimed = query_as(c, sql::execution_claims_claimed_ids_select_sql(kSqlite, ids), sql::read_text_cell);
            if (!claimed) return error_of(std::move(claimed).error());
            // The oldest one no scheduler has claimed: a job already handed out is never slid.
            for (auto& candidate : *candidates)
                if (std::find(claimed->begin(), claimed->end(), candidate.id) == claimed->end()) {
                    target = std::move(candidate);
                    break;
                }
        }
        if (target) {
            // The start slides with each call but stops at max_wait_ms after the job's creation.
            // With a window of 5000, a maximum of 12000 and a job created at 100000, a call at
            // 104000 gives 109000, and one at 108000 gives 112000 instead of 113000.
            const std::int64_t start =
                std::min(saturating_add(target->created_at, options.max_wait_ms), job.scheduled_at);
            // Only the start and, if asked for, the payload are taken from the new request; its
            // dependencies are neither checked nor stored on this path.
            KESTRO_TRY(exec(c, options.replace_payload
                                   ? sql::jobs_update_schedule_payload_sql(kSqlite, start, job.payload, target->id)
                                   : sql::jobs_update_scheduled_at_sql(kSqlite, start, target->id)));
            auto slid = live_job(c, target->id);
            if (!slid) return error_of(std::move(slid).error());
            if (!*slid) return error_of(QueueError::Storage{"debounced job vanished before it was read back: " + target->id});
            return std::move(**slid);
        }
        for (const auto& prerequisite : depends_on) KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
        // The cap is tested only before an insert, since moving a job adds none to the queue. With
        // a cap of 10, the insert is refused once 10 are Pending.
        if (options.max_pending) {
            auto pending = query_one(c, sql::jobs_count_by_queue_status_sql(kSqlite, job.queue, JobStatus::Pending),
                                     sql::read_count_cell);
            if (!pending) return error_of(std::move(pending).error());
            const std::int64_t n = pending->value_or(0);
            if (n >= *options.max_pending) return error_of(QueueError::QueueFull{job.queue, n, *options.max_pending});
        }
        KESTRO_TRY(insert_job_with_dependencies(c, job, depends_on));
        return job;
    });
}

}  // namespace kestro::sqlite
