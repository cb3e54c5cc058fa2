#pragma once
// Enqueue on both SQL stores: plain, batch, unique and debounced. The stores differ only where noted:
// PostgreSQL writes a batch chunk as one multi-row insert and accepts prerequisites from the same
// batch; SQLite writes a chunk row by row under a savepoint. A debounced enqueue on PostgreSQL queues
// behind a transaction-scoped advisory lock on its namespace and key, where SQLite's write lock
// already serialises it.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/job_status.hpp"
#include "core/storage/job_notes.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/statements/archived_jobs_selects.hpp"
#include "core/storage/sql/statements/claims_dependencies_selects.hpp"
#include "core/storage/sql/statements/composed_select.hpp"
#include "core/storage/sql/statements/insert_statements.hpp"
#include "core/storage/sql/statements/raw_statements.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sql/store/job_reads.hpp"
#include "core/storage/sql/store/lock_keys.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sql_store {

inline constexpr std::size_t kInsertChunk = 50;
inline constexpr int kUniqueAttempts = 3;

inline QueueError dependency_refused() {
    return QueueError::DependencyNotFound{"dependency not found or already dead/cancelled"};
}

// Checks the debounce arguments; QueueError::Config names the first that is wrong.
Status validate_debounce(const NewJob& job, const DebounceOptions& options);

// PostgreSQL, before the prerequisites are checked: their live rows are key-shared until the commit.
// An ending of one of them (which locks it for update, or deletes it) then waits for this enqueue and
// finds the new dependent, or has committed first and the check finds the prerequisite gone and
// refuses it; unlocked, an ending committed between the check and the insert would never see the
// dependent, which would wait for ever. One statement for every prerequisite of the call, in id
// order, so two callers never take the same rows in opposite orders. SQLite's write lock already
// spans the whole enqueue.
template <class C>
Status hold_prerequisites(C& c, std::vector<std::string> prerequisites) {
    if constexpr (is_pg<C>) {
        if (prerequisites.empty()) return {};
        std::sort(prerequisites.begin(), prerequisites.end());
        prerequisites.erase(std::unique(prerequisites.begin(), prerequisites.end()), prerequisites.end());
        KESTRO_TRY(query(c, sql::jobs_ids_key_share_select_sql_pg(std::move(prerequisites))));
    }
    return {};
}

// The prerequisites of every job of a call, in one list.
inline std::vector<std::string> all_prerequisites(const std::vector<std::vector<std::string>>& depends_on) {
    std::vector<std::string> all;
    for (const auto& ids : depends_on) all.insert(all.end(), ids.begin(), ids.end());
    return all;
}

// Refuses a prerequisite that is missing, Dead, Cancelled, archived other than Complete, or of
// another namespace.
template <class C>
Status check_dependency(C& c, const std::string& prerequisite, const Namespace& ns) {
    auto live = live_job(c, prerequisite);
    if (!live) return std::unexpected(std::move(live).error());
    if (*live) {
        const Job& job = **live;
        if (job.status == JobStatus::Dead || job.status == JobStatus::Cancelled || job.namespace_ != ns)
            return fail(dependency_refused());
        return {};
    }
    auto archived = archived_job(c, prerequisite);
    if (!archived) return std::unexpected(std::move(archived).error());
    if (!*archived || (*archived)->status != JobStatus::Complete || (*archived)->namespace_ != ns)
        return fail(dependency_refused());
    return {};
}

template <class C>
Status insert_dependency(C& c, const std::string& job_id, const std::string& prerequisite) {
    KESTRO_TRY(exec(c, insert_of(sql::insert_values(sql::JobDependencyRow{uuid_v7(), job_id, prerequisite}))));
    return {};
}

using Delivery = std::optional<std::pair<std::string, std::string>>;
using LentPayload = std::optional<std::span<const std::uint8_t>>;

// The row views the texts of `delivery` (the job notes' topic and subscription) and the job's payload,
// or the caller's `lent` bytes when the job was built without them (Job::from_new_lent), and binds it
// uncopied: the caller keeps all of them alive for as long as the row and its statement are used.
inline sql::NewJobRow new_job_row(const Job& job, const Delivery& delivery, const LentPayload& lent = {}) {
    sql::OptText topic, subscription;
    if (delivery) {
        topic = delivery->first;
        subscription = delivery->second;
    }
    sql::NewJobRow row = sql::NewJobRow::from_job(job, topic, subscription);
    if (lent) row.payload = *lent;
    row.payload_lent = true;
    return row;
}

template <class C>
Status insert_job_with_dependencies(C& c, const Job& job, const std::vector<std::string>& depends_on,
                                    const LentPayload& lent = {}) {
    const Delivery delivery = subscription_from_notes(job.notes);
    KESTRO_TRY(exec(c, insert_of(sql::insert_values(new_job_row(job, delivery, lent)))));
    for (const auto& prerequisite : depends_on) KESTRO_TRY(insert_dependency(c, job.id, prerequisite));
    return {};
}

// Where the prerequisites of a waiting job stand: all met (each Complete, or gone from both tables),
// or not yet; and when one was archived without completing, that one: the job can never run.
struct PrerequisiteState {
    bool met = true;
    std::optional<Job> ended;
};

template <class C>
Result<PrerequisiteState> prerequisite_state(C& c, const std::string& job_id) {
    auto prerequisites = query_as(c, sql::job_dependencies_prerequisites_select_sql(dialect_of(c), job_id),
                                  sql::read_text_cell);
    if (!prerequisites) return std::unexpected(std::move(prerequisites).error());
    if (prerequisites->empty()) return PrerequisiteState{};
    auto live = query_one(c, sql::jobs_count_ids_not_status_sql(dialect_of(c), *prerequisites, JobStatus::Complete),
                          sql::read_count_cell);
    if (!live) return std::unexpected(std::move(live).error());
    auto archived = archived_count_not_complete(c, *prerequisites);
    if (!archived) return std::unexpected(std::move(archived).error());
    if (*archived == 0) return PrerequisiteState{.met = live->value_or(0) == 0};
    auto ended = query_one(c, sql::archived_jobs_not_complete_among_select_sql(dialect_of(c), *prerequisites),
                           sql::read_archived_job_no_payload);
    if (!ended) return std::unexpected(std::move(ended).error());
    return PrerequisiteState{.met = false, .ended = std::move(*ended)};
}

template <class C>
Result<bool> dependencies_satisfied(C& c, const std::string& job_id) {
    auto state = prerequisite_state(c, job_id);
    if (!state) return std::unexpected(std::move(state).error());
    return state->met;
}

// A lent payload is written from the caller's bytes, and the job returned has none (the caller has them).
template <class Store>
Result<Job> enqueue(Store& store, NewJob request) {
    const std::vector<std::string> depends_on = request.depends_on;
    const LentPayload lent = request.lent_payload;
    Job job = Job::from_new_lent(std::move(request));
    // Without prerequisites the job is one INSERT, which PostgreSQL commits by itself: one round trip.
    if constexpr (is_pg<conn_of<Store>>) {
        if (depends_on.empty()) {
            KESTRO_TRY(with_conn(store, [&](auto& c) -> Status {
                return insert_job_with_dependencies(c, job, depends_on, lent);
            }));
            return job;
        }
    }
    KESTRO_TRY(in_write(store, [&](auto& c) -> Status {
        KESTRO_TRY(hold_prerequisites(c, depends_on));
        for (const auto& prerequisite : depends_on) KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
        return insert_job_with_dependencies(c, job, depends_on, lent);
    }));
    return job;
}

// One chunk of job rows, without their dependency rows; `lent[i]` is the lent payload of `jobs[i]`.
template <class C>
Status insert_job_chunk(C& c, std::span<const Job> jobs, std::span<const LentPayload> lent) {
    if constexpr (is_pg<C>) {
        std::vector<Delivery> deliveries;  // reserved whole: the rows view its texts, which must not move
        std::vector<sql::NewJobRow> rows;
        deliveries.reserve(jobs.size());
        rows.reserve(jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            deliveries.push_back(subscription_from_notes(jobs[i].notes));
            rows.push_back(new_job_row(jobs[i], deliveries.back(), lent[i]));
        }
        KESTRO_TRY(exec(c, sql::jobs_insert_or_empty_select_sql(rows)));
        return {};
    } else {
        return sqlite::in_savepoint(c, 1, [&]() -> Status {
            for (std::size_t i = 0; i < jobs.size(); ++i)
                KESTRO_TRY(insert_job_with_dependencies(c, jobs[i], {}, lent[i]));
            return {};
        });
    }
}

template <class Store>
Result<std::vector<Job>> enqueue_batch(Store& store, std::vector<NewJob> requests) {
    std::vector<std::vector<std::string>> depends_on;
    std::vector<LentPayload> lent;
    std::vector<Job> jobs;
    depends_on.reserve(requests.size());
    lent.reserve(requests.size());
    jobs.reserve(requests.size());
    for (auto& request : requests) {
        depends_on.push_back(request.depends_on);
        lent.push_back(request.lent_payload);
        jobs.push_back(Job::from_new_lent(std::move(request)));
    }
    KESTRO_TRY(in_write(store, [&](auto& c) -> Status {
        using C = std::remove_cvref_t<decltype(c)>;
        // PostgreSQL lets a job depend on another job of its batch, read from the batch itself.
        std::unordered_map<std::string, const Namespace*> in_batch;
        if constexpr (is_pg<C>)
            for (const auto& job : jobs) in_batch.emplace(job.id, &job.namespace_);
        KESTRO_TRY(hold_prerequisites(c, all_prerequisites(depends_on)));
        for (std::size_t i = 0; i < jobs.size(); ++i)
            for (const auto& prerequisite : depends_on[i]) {
                if (auto it = in_batch.find(prerequisite); it != in_batch.end()) {
                    if (*it->second != jobs[i].namespace_) return fail(dependency_refused());
                    continue;
                }
                KESTRO_TRY(check_dependency(c, prerequisite, jobs[i].namespace_));
            }
        for (std::size_t start = 0; start < jobs.size(); start += kInsertChunk) {
            const std::size_t n = std::min(jobs.size() - start, kInsertChunk);
            KESTRO_TRY(insert_job_chunk(c, std::span<const Job>(jobs).subspan(start, n),
                                        std::span<const LentPayload>(lent).subspan(start, n)));
        }
        for (std::size_t i = 0; i < jobs.size(); ++i)
            for (const auto& prerequisite : depends_on[i]) KESTRO_TRY(insert_dependency(c, jobs[i].id, prerequisite));
        return {};
    }));
    return jobs;
}

template <class C>
Result<std::optional<Job>> live_unique_holder(C& c, const std::string& key, const Namespace& ns) {
    return query_one(c, sql::jobs_live_unique_select_sql(dialect_of(c), key, ns), sql::read_job_record);
}

inline bool is_unique_violation(const sqlite::SqliteConnection& c) {
    return sqlite::is_unique_violation_code(c.last_error_code());
}
inline bool is_unique_violation(const postgres::PgConnection& c) {
    return c.last_sqlstate() == postgres::kUniqueViolation;
}

// Runs `body` in one writing transaction and notes whether it failed on a unique index, which the
// caller answers with another attempt.
template <class Store, class F>
auto unique_attempt(Store& store, bool& unique_violation, F&& body) {
    unique_violation = false;
    return in_write(store, [&](auto& c) {
        auto r = body(c);
        if (!r && r.error().template is<QueueError::Storage>() && is_unique_violation(c)) unique_violation = true;
        return r;
    });
}

template <class Store>
Result<UniqueEnqueue> enqueue_unique(Store& store, NewJob request) {
    const std::vector<std::string> depends_on = request.depends_on;
    Job job = Job::from_new(std::move(request));
    bool unique_violation = false;
    for (int i = 0; i < kUniqueAttempts; ++i) {
        bool inserted = false;
        auto done = unique_attempt(store, unique_violation, [&](auto& c) -> Result<UniqueEnqueue> {
            inserted = false;  // the body runs again when PostgreSQL picks it as a deadlock's victim
            if (job.unique_key) {
                auto holder = live_unique_holder(c, *job.unique_key, job.namespace_);
                if (!holder) return error_of(std::move(holder).error());
                if (*holder) return UniqueEnqueue{std::move(**holder), true};
            }
            KESTRO_TRY(hold_prerequisites(c, depends_on));
            for (const auto& prerequisite : depends_on) KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
            KESTRO_TRY(insert_job_with_dependencies(c, job, depends_on));
            inserted = true;
            return UniqueEnqueue{};
        });
        // The new job is handed back whole once its transaction committed, not copied inside it.
        if (done && inserted) return UniqueEnqueue{std::move(job), false};
        if (done || !unique_violation) return done;
        if (job.unique_key) {
            // Another writer took the key first: its job is the answer.
            auto holder =
                with_conn(store, [&](auto& c) { return live_unique_holder(c, *job.unique_key, job.namespace_); });
            if (!holder) return error_of(std::move(holder).error());
            if (*holder) return UniqueEnqueue{std::move(**holder), true};
        }
    }
    return error_of(QueueError::Other{"enqueue_unique: unique key contended across retries"});
}

template <class Store>
Result<std::vector<UniqueEnqueue>> enqueue_unique_batch(Store& store, std::vector<NewJob> requests) {
    std::vector<std::vector<std::string>> depends_on;
    std::vector<Job> jobs;
    for (auto& request : requests) {
        depends_on.push_back(request.depends_on);
        jobs.push_back(Job::from_new(std::move(request)));
    }
    bool unique_violation = false;
    for (int i = 0; i < kUniqueAttempts; ++i) {
        std::vector<bool> inserted;
        auto done = unique_attempt(store, unique_violation, [&](auto& c) -> Result<std::vector<UniqueEnqueue>> {
            std::vector<UniqueEnqueue> out;
            inserted.assign(jobs.size(), false);
            KESTRO_TRY(hold_prerequisites(c, all_prerequisites(depends_on)));
            for (std::size_t k = 0; k < jobs.size(); ++k) {
                const Job& job = jobs[k];
                if (job.unique_key) {
                    auto holder = live_unique_holder(c, *job.unique_key, job.namespace_);
                    if (!holder) return error_of(std::move(holder).error());
                    if (*holder) {
                        out.push_back(UniqueEnqueue{std::move(**holder), true});
                        continue;
                    }
                }
                for (const auto& prerequisite : depends_on[k])
                    KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
                KESTRO_TRY(insert_job_with_dependencies(c, job, depends_on[k]));
                inserted[k] = true;
                out.push_back(UniqueEnqueue{});  // filled once committed, without copying the job
            }
            return out;
        });
        if (done) {
            for (std::size_t k = 0; k < jobs.size(); ++k)
                if (inserted[k]) (*done)[k] = UniqueEnqueue{std::move(jobs[k]), false};
            return done;
        }
        if (!unique_violation) return done;
    }
    return error_of(QueueError::Other{"enqueue_unique_batch: unique key contended across retries"});
}

template <class Store>
Result<Job> enqueue_debounced(Store& store, NewJob request, const DebounceOptions& options) {
    KESTRO_TRY(validate_debounce(request, options));
    const std::vector<std::string> depends_on = request.depends_on;
    Job job = Job::from_new(std::move(request));
    const std::int64_t now = now_ms();
    job.created_at = now;
    job.scheduled_at = saturating_add(now, options.window_ms);
    const std::string key = *job.debounce_key;
    bool inserted = false;
    auto done = in_write(store, [&](auto& c) -> Result<Job> {
        using C = std::remove_cvref_t<decltype(c)>;
        inserted = false;
        const auto d = dialect_of(c);
        if constexpr (is_pg<C>) {
            auto locked = c.query(sql::advisory_xact_lock_raw_sql_pg(debounce_lock_key(job.namespace_, key)));
            if (!locked) return error_of(std::move(locked).error());
        }
        auto candidates =
            query_as(c, sql::jobs_debounce_pending_select_sql(d, key, job.namespace_), sql::read_job_no_payload);
        if (!candidates) return error_of(std::move(candidates).error());
        std::optional<Job> target;
        if (!candidates->empty()) {
            std::vector<std::string> ids;
            for (const auto& candidate : *candidates) ids.push_back(candidate.id);
            auto claimed = query_as(c, sql::execution_claims_claimed_ids_select_sql(d, ids), sql::read_text_cell);
            if (!claimed) return error_of(std::move(claimed).error());
            // The oldest one no scheduler has claimed: a job already handed out is never slid.
            for (auto& candidate : *candidates)
                if (std::find(claimed->begin(), claimed->end(), candidate.id) == claimed->end()) {
                    target = std::move(candidate);
                    break;
                }
        }
        if (target) {
            const std::int64_t start =
                std::min(saturating_add(target->created_at, options.max_wait_ms), job.scheduled_at);
            KESTRO_TRY(exec(c, options.replace_payload
                                   ? sql::jobs_update_schedule_payload_sql(d, start, job.payload, target->id)
                                   : sql::jobs_update_scheduled_at_sql(d, start, target->id)));
            auto slid = live_job(c, target->id);
            if (!slid) return error_of(std::move(slid).error());
            if (!*slid)
                return error_of(QueueError::Storage{"debounced job vanished before it was read back: " + target->id});
            return std::move(**slid);
        }
        KESTRO_TRY(hold_prerequisites(c, depends_on));
        for (const auto& prerequisite : depends_on) KESTRO_TRY(check_dependency(c, prerequisite, job.namespace_));
        if (options.max_pending) {
            auto pending = query_one(c, sql::jobs_count_by_queue_status_sql(d, job.queue, JobStatus::Pending),
                                     sql::read_count_cell);
            if (!pending) return error_of(std::move(pending).error());
            const std::int64_t n = pending->value_or(0);
            if (n >= *options.max_pending) return error_of(QueueError::QueueFull{job.queue, n, *options.max_pending});
        }
        KESTRO_TRY(insert_job_with_dependencies(c, job, depends_on));
        inserted = true;
        return Job{};  // the new job is handed back once committed, not copied here
    });
    if (done && inserted) return job;
    return done;
}

// Moves a due task to its next run and enqueues the fire's job in one transaction, only while the
// task still holds the next_run the scan read; false when another scan took this fire first. The job's
// created_at is `fired_at`, the moment the scan counted next_run from, so that next_run is after the job.
template <class Store>
Result<bool> fire_periodic(Store& store, const PeriodicEntry& due, std::int64_t fired_at, std::int64_t next_run,
                           NewJob request) {
    Job job = Job::from_new(std::move(request));
    job.created_at = fired_at;
    return in_write(store, [&](auto& c) -> Result<bool> {
        auto taken = changed_any(
            c, sql::periodic_tasks_take_fire_sql(dialect_of(c), fired_at, next_run, due.name, due.next_run));
        if (!taken || !*taken) return taken;
        if (job.unique_key) {
            auto holder = live_unique_holder(c, *job.unique_key, job.namespace_);
            if (!holder) return error_of(std::move(holder).error());
            if (*holder) return true;
        }
        KESTRO_TRY(insert_job_with_dependencies(c, job, {}));
        return true;
    });
}

}  // namespace kestro::sql_store
