#pragma once
// The fixed SELECT statements of `jobs`: dispatch (claim candidates, debounce candidates), lookups by
// id and the batched sweep reads, and the counts. Each renders for either dialect; row locks are
// written on PostgreSQL only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/job_status.hpp"
#include "core/storage/sql/statements/select_shapes.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// Pending jobs of one debounce key read per debounced enqueue.
inline constexpr std::int64_t kDebounceCandidates = 8;
// Candidates read by a single dequeue, and the cap of a batch dequeue's window.
inline constexpr std::int64_t kDequeueCandidates = 100;
inline constexpr std::int64_t kDequeueBatchWindowCap = 400;

// The batch dequeue's window for a queue: four times the jobs it still wants, at most 400, never
// negative.
std::int64_t dequeue_batch_window(std::int64_t still_wanted);

// Due Pending jobs of one queue (the 23-column listing), higher priority first; `lifo` serves the
// latest scheduled first. The namespace pair: a queue without a namespace never sees namespaced jobs.
// PostgreSQL locks with FOR UPDATE SKIP LOCKED. A negative limit is clamped to 0. The jobs of
// `passed_over` are left out (bound as parameters): a worker's take leaves them in the store.
// (PostgreSQL: jobs_claim_{asc,desc}[_null_namespace]_select_sql_pg; SQLite: jobs_claim_select_sql_sqlite.)
Statement jobs_claim_select_sql(Dialect d, std::string queue, std::int64_t now, const std::optional<std::string>& ns,
                                bool lifo, std::int64_t limit, const std::vector<std::string>& passed_over = {});
// PostgreSQL, a queue without a namespace: the take in one statement. The claim select's candidates
// are read whole (the 25-column record) and locked as that select locks them; those before the first
// candidate that needs a check (prerequisites, or expired at `now`) are started (Running, started at
// `now`) and, with `claim`, claimed: the i-th job started gets the i-th of `claim->epochs`, which holds
// at least `limit` of them. The candidates from the first checked one on are left as they are, for
// the walk to deal with, and so is one the lock found changed since the statement began. Each row: the record as read before the start, whether the job was started,
// the epoch of the claim written (NULL where none was: no `claim`, not started, or claimed already),
// and the candidate's place in dispatch order (1, 2, ...); the rows come in no particular order.
struct ClaimOnStart {
    std::string owner;
    std::int64_t claimed_at = 0;
    std::vector<std::int64_t> epochs;
};
Statement jobs_claim_start_sql_pg(std::string queue, std::int64_t now, bool lifo, std::int64_t limit,
                                  std::optional<ClaimOnStart> claim);
// SQLite, a first-in-first-out queue whose first due jobs share one priority and time (an enqueue_batch
// stamps all its jobs with one): jobs_claim_select_sql reads that whole group to order it by id, for
// idx_jobs_dequeue lacks the id. These read the same first candidates without that read, through
// idx_jobs_dequeue (INDEXED BY: the plan must not read the rows of other jobs, which may be large) and
// the primary key's index.
// The first candidate's (priority, scheduled_at), as jobs_claim_select_sql would order it.
Statement jobs_first_due_group_sql_sqlite(std::string queue, std::int64_t now, const std::optional<std::string>& ns);
// How many Pending jobs of the queue share that priority and time, counted up to `cap` (index only).
Statement jobs_group_size_sql_sqlite(std::string queue, std::int64_t priority, std::int64_t scheduled_at,
                                     std::int64_t cap);
// The group's jobs among the `head` smallest ids of the table, by id, at most `limit` (the listing
// columns). When `limit` rows come back they are exactly the group's first `limit` jobs by id, which
// are jobs_claim_select_sql's first `limit` rows.
Statement jobs_group_head_sql_sqlite(std::string queue, std::int64_t priority, std::int64_t scheduled_at,
                                     const std::optional<std::string>& ns, std::int64_t head, std::int64_t limit);

// The same candidates less the jobs whose prerequisites have not all completed (a prerequisite still
// in `jobs` with another status, or archived with another status): read when a full window held
// waiting jobs only, so that they never hide a runnable job behind them.
Statement jobs_claim_ready_select_sql(Dialect d, std::string queue, std::int64_t now,
                                      const std::optional<std::string>& ns, bool lifo, std::int64_t limit,
                                      const std::vector<std::string>& passed_over = {});
// SQLite, a store that has idx_jobs_namespace_dequeue (made at open; see SqliteStorage::migrate):
// jobs_claim_select_sql's rows, or with `ready_only` jobs_claim_ready_select_sql's, read through that
// index (INDEXED BY). It leads with the namespace, so no other namespace's jobs are read, and ends with
// the id, so a first-in-first-out take reads its candidates in order and stops at the limit.
inline constexpr std::string_view kJobsNamespaceDequeueIndex = "idx_jobs_namespace_dequeue";
Statement jobs_claim_select_by_namespace_sql_sqlite(std::string queue, std::int64_t now,
                                                    const std::optional<std::string>& ns, bool lifo,
                                                    std::int64_t limit, bool ready_only,
                                                    const std::vector<std::string>& passed_over = {});
// Up to eight Pending jobs of a debounce key, oldest first; PostgreSQL locks with FOR UPDATE.
Statement jobs_debounce_pending_select_sql(Dialect d, std::string debounce_key, const std::optional<std::string>& ns);

// Lookups (25-column `Job` record unless said otherwise).
Statement jobs_by_id_select_sql(Dialect d, std::string id);
Statement jobs_by_id_status_select_sql(Dialect d, std::string id, JobStatus status);
// The bulk endings' candidates, 500 at a time: expired Pending jobs, and (purge_queue, revoke_task)
// Pending jobs of a queue or a task, inside a namespace when one is given. The sweeps lock them with
// FOR NO KEY UPDATE SKIP LOCKED on PostgreSQL, so a job a dequeue is taking right now is left to it,
// while one an enqueue is checking as a prerequisite is ended once that enqueue has committed.
Statement jobs_expired_pending_select_sql(Dialect d, std::int64_t now, RowLock lock = RowLock::None);
Statement jobs_by_status_queue_select_sql(Dialect d, std::string queue, const std::optional<std::string>& ns,
                                          RowLock lock = RowLock::None);
Statement jobs_by_status_task_select_sql(Dialect d, std::string task_name, const std::optional<std::string>& ns,
                                         RowLock lock = RowLock::None);
// The jobs among `ids` whatever their status, in id order; PostgreSQL locks them FOR UPDATE (the
// endings read and change them in one transaction).
Statement jobs_by_ids_locked_select_sql(Dialect d, std::vector<std::string> ids);
// The ids of the live jobs among `ids`, in id order, each row locked FOR KEY SHARE: the prerequisites
// of an enqueue, held until it commits.
Statement jobs_ids_key_share_select_sql_pg(std::vector<std::string> ids);
Statement jobs_cancel_flag_select_sql(Dialect d, std::string id);  // cancel_requested, namespace
Statement jobs_state_select_sql(Dialect d, std::string id);        // status, retry_count, namespace
Statement jobs_state_for_update_select_sql_pg(std::string id);     // the same, FOR UPDATE

// Counts.
Statement jobs_count_by_queue_status_sql(Dialect d, std::string queue, JobStatus status);
// How many of `ids` are in `jobs` with a status other than `status` (the dependency check binds Complete).
Statement jobs_count_ids_not_status_sql(Dialect d, std::vector<std::string> ids, JobStatus status);
// Per-status tallies; without a namespace they count every namespace.
Statement jobs_status_counts_sql(Dialect d, const std::optional<std::string>& ns);
Statement jobs_status_counts_by_queue_sql(Dialect d, std::string queue, const std::optional<std::string>& ns);
Statement jobs_queue_status_counts_sql(Dialect d, const std::optional<std::string>& ns);
// Subscription backlog: the oldest Pending job per (topic, subscription), and the Pending and Running
// counts per (topic, subscription, status).
Statement jobs_subscription_oldest_pending_sql(Dialect d);
Statement jobs_subscription_status_counts_sql(Dialect d);

}  // namespace kestro::sql
