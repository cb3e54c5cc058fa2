// Dequeue (Pending to Running, with expiry and prerequisites checked on the way) and execution claims.
#include "core/model/job_status.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/jobs.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/fragments/jobs_predicates.hpp"
#include "core/storage/sql/fragments/set_lists.hpp"
#include "core/storage/sql/statements/jobs_selects.hpp"
#include "core/storage/sql/statements/updates.hpp"
#include "core/storage/sqlite/store_support.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/random.hpp"

namespace kestro::sqlite {

namespace {

// Never negative, so it survives every signed column and wire field.
std::int64_t new_epoch() { return static_cast<std::int64_t>(random_u64() >> 1); }

bool is_lifo(const std::unordered_map<std::string, bool>& lifo, const std::string& queue) {
    auto it = lifo.find(queue);
    return it != lifo.end() && it->second;
}

struct Walk {
    std::vector<Job> taken;
    std::vector<std::pair<std::string, Namespace>> expired;  // ended here; their dependents wait on them
};

// What one walk over a select saw: the candidates read, and those waiting on prerequisites.
struct Seen {
    std::int64_t rows = 0;
    std::int64_t waiting = 0;
};

// Candidates of one select inside the caller's immediate transaction, until `walk` holds `want` jobs.
// Candidates are walked as SQLite hands them out, so the rows after the last job taken are never read
// or decoded (a single dequeue usually takes the first of up to 100). The walk only changes the
// candidate in hand (start, or expiry and archive move); should SQLite show such a row again, the
// status guard of the start and the re-read of an expired job pass over it.
Result<Seen> walk_candidates(SqliteConnection& c, const sql::Statement& select, std::int64_t now, Walk& walk,
                             std::size_t want) {
    Seen seen;
    auto on_candidate = [&](sql::Row&& row) -> Result<bool> {
        ++seen.rows;
        auto candidate = sql::read_job_no_payload(row);
        if (!candidate) return error_of(std::move(candidate).error());
        if (candidate->expires_at && *candidate->expires_at < now) {
            auto job = live_job(c, candidate->id);
            if (!job) return error_of(std::move(job).error());
            if (!*job) return true;
            (*job)->error = "expired before execution";
            walk.expired.emplace_back(candidate->id, (*job)->namespace_);
            KESTRO_TRY(end_job(c, std::move(**job), JobStatus::Cancelled, now));
            return true;
        }
        if (candidate->has_deps) {
            auto ready = SqliteStorage::dependencies_satisfied(c, candidate->id);
            if (!ready) return error_of(std::move(ready).error());
            if (!*ready) {
                ++seen.waiting;
                return true;
            }
        }
        auto started = exec(c, sql::jobs_update_start_sql(sql::Dialect::Sqlite, JobStatus::Running, now, candidate->id,
                                                          JobStatus::Pending));
        if (!started) return error_of(std::move(started).error());
        if (*started == 0) return true;
        auto job = live_job(c, candidate->id);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return error_of(QueueError::Storage{"dequeued job vanished before it was read back: " + candidate->id});
        walk.taken.push_back(std::move(**job));
        return walk.taken.size() < want;
    };
    KESTRO_TRY(c.for_each_row(select, on_candidate));
    return seen;
}

// One queue's candidates inside the caller's immediate transaction, until `want` jobs are taken.
// A full window of jobs waiting on prerequisites would hide every runnable job behind it (a
// prerequisite queued behind its own dependents would never run), so when the window ran out that
// way the walk goes on over the candidates whose prerequisites are met. The window read first stays
// the plain one, which costs nothing extra when no job waits.
Result<Walk> walk_queue(SqliteConnection& c, const std::string& queue, std::int64_t now, const Namespace& ns,
                        bool lifo, std::int64_t window, std::size_t want) {
    Walk walk;
    if (want == 0) return walk;
    auto seen = walk_candidates(c, sql::jobs_claim_select_sql(sql::Dialect::Sqlite, queue, now, ns, lifo, window),
                                now, walk, want);
    if (!seen) return error_of(std::move(seen).error());
    if (walk.taken.size() < want && seen->rows == window && seen->waiting > 0) {
        auto ready = walk_candidates(
            c, sql::jobs_claim_ready_select_sql(sql::Dialect::Sqlite, queue, now, ns, lifo, window), now, walk, want);
        if (!ready) return error_of(std::move(ready).error());
    }
    return walk;
}

}  // namespace

// Jobs expired at dequeue can never complete: their dependents end with them.
void cascade_expired(SqliteStorage& store, const std::vector<std::pair<std::string, Namespace>>& expired) {
    for (const auto& [id, ns] : expired)
        if (Status s = store.cancel_dependents(id, "dependency cancelled", ns); !s)
            LOG_WARN(log::kStorage, "cancelling dependents of expired job {} failed: {}", id, s.error().message());
}

Result<std::optional<Job>> SqliteStorage::dequeue(const std::vector<std::string>& queues, std::int64_t now,
                                                  const Namespace& ns,
                                                  const std::unordered_map<std::string, bool>& lifo) {
    for (const auto& queue : queues) {
        auto walk = in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) {
            return walk_queue(c, queue, now, ns, is_lifo(lifo, queue), sql::kDequeueCandidates, 1);
        });
        if (!walk) return error_of(std::move(walk).error());
        cascade_expired(*this, walk->expired);
        if (!walk->taken.empty()) return std::optional<Job>(std::move(walk->taken.front()));
    }
    return std::optional<Job>{};
}

Result<std::vector<Job>> SqliteStorage::dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                                      const Namespace& ns, std::uint64_t max,
                                                      const std::unordered_map<std::string, bool>& lifo) {
    std::vector<Job> taken;
    for (const auto& queue : queues) {
        if (taken.size() >= max) break;
        const std::uint64_t remaining = max - taken.size();
        const auto wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(remaining, INT64_MAX));
        auto walk = in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) {
            return walk_queue(c, queue, now, ns, is_lifo(lifo, queue), sql::dequeue_batch_window(wanted),
                              static_cast<std::size_t>(remaining));
        });
        if (!walk) {
            // Jobs taken from earlier queues are committed Running: handing back only the error would
            // strand them until the orphan sweep.
            if (taken.empty()) return error_of(std::move(walk).error());
            LOG_ERROR(log::kStorage, "dequeue_batch stopped at queue '{}': {}", queue, walk.error().message());
            break;
        }
        cascade_expired(*this, walk->expired);
        for (auto& job : walk->taken) taken.push_back(std::move(job));
    }
    return taken;
}

Result<std::optional<std::int64_t>> SqliteStorage::claim_execution(const std::string& job_id,
                                                                   const std::string& owner) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::optional<std::int64_t>> {
        const std::int64_t now = now_ms();
        const std::int64_t epoch = new_epoch();
        auto inserted = exec(c, insert_of(sql::insert_values(sql::ExecutionClaimRow{job_id, owner, now, epoch})));
        if (inserted) return std::optional<std::int64_t>(epoch);
        if (is_unique_violation_code(c.last_error_code())) return std::optional<std::int64_t>{};
        return error_of(std::move(inserted).error());
    });
}

Result<std::vector<std::optional<std::int64_t>>> SqliteStorage::claim_execution_batch(
    const std::vector<std::string>& job_ids, const std::string& owner) {
    using Out = std::vector<std::optional<std::int64_t>>;
    if (job_ids.empty()) return Out{};
    const std::int64_t now = now_ms();
    return in_write(*this, TxKind::Immediate, [&](SqliteConnection& c) -> Result<Out> {
        Out epochs;
        epochs.reserve(job_ids.size());
        for (const auto& id : job_ids) {
            const std::int64_t epoch = new_epoch();
            auto inserted = exec(c, insert_of(sql::insert_values(sql::ExecutionClaimRow{id, owner, now, epoch})));
            if (inserted) {
                epochs.emplace_back(epoch);
            } else if (is_unique_violation_code(c.last_error_code())) {
                epochs.emplace_back(std::nullopt);
            } else {
                return error_of(std::move(inserted).error());
            }
        }
        return epochs;
    });
}

Result<std::optional<std::int64_t>> SqliteStorage::reclaim_execution(const std::string& job_id,
                                                                     const std::string& old_owner,
                                                                     const std::string& new_owner) {
    return with_connection(*this, [&](SqliteConnection& c) -> Result<std::optional<std::int64_t>> {
        const std::int64_t now = now_ms();
        const std::int64_t epoch = new_epoch();
        auto changed =
            exec(c, sql::execution_claims_update_owner_sql(sql::Dialect::Sqlite, new_owner, now, epoch, job_id, old_owner));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(epoch);
    });
}

Status SqliteStorage::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
    if (ns) {
        auto job = get_job(job_id, ns);
        if (!job) return error_of(std::move(job).error());
        if (!*job) return {};
    }
    return with_connection(*this, [&](SqliteConnection& c) { return delete_claim(c, job_id); });
}

Status SqliteStorage::reschedule_job(const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns) {
    return with_connection(*this, [&](SqliteConnection& c) -> Status {
        auto changed = exec(c, sql::jobs_update_reschedule_sql(sql::Dialect::Sqlite, JobStatus::Pending, scheduled_at,
                                                               std::nullopt, std::nullopt, std::nullopt, job_id, ns));
        if (!changed) return error_of(std::move(changed).error());
        if (*changed == 0) return fail(QueueError::JobNotFound{job_id});
        return {};
    });
}

}  // namespace kestro::sqlite
