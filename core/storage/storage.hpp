#pragma once
// The one entry point to a queue's store. The stores are a closed set held in a variant; every
// operation reaches the store's operation of the same name. A copy (or clone()) is a second handle
// on the same store: the pool is shared, never duplicated.
//
// Namespaces are not part of the handle: every operation that honours them takes the queue's
// namespace as its argument (absent: the operation acts across namespaces, as each store documents).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/circuit_breaker_state.hpp"
#include "core/model/cursor.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/job.hpp"
#include "core/model/job_status.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/records.hpp"

namespace kestro {

namespace sqlite {
class SqliteStorage;
}
namespace postgres {
class PostgresStorage;
}
namespace redis {
class RedisStorage;
}

// The contract level this build speaks, and the setting that holds a store's floor.
inline constexpr std::uint32_t kContractLevel = 2;
inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";

using Namespace = std::optional<std::string>;
// Queue name -> true when that queue is served newest first ("lifo").
using LifoMap = std::unordered_map<std::string, bool>;

class Storage {
public:
    // Further stores join this variant; each holds a shared handle on its own pool or client.
    using Backend = std::variant<std::shared_ptr<sqlite::SqliteStorage>, std::shared_ptr<postgres::PostgresStorage>,
                                 std::shared_ptr<redis::RedisStorage>>;

    explicit Storage(Backend backend) : backend_(std::move(backend)) {}

    // The SQLite store on `db_path` with a pool of `max_size` connections; with `auto_migrate`
    // the missing migrations run and finished jobs are archived before it returns.
    static Result<Storage> open_sqlite(const std::string& db_path, std::uint32_t max_size, bool auto_migrate);
    // The PostgreSQL store inside `schema` of the database at `db_url`, with a pool of `pool_size`
    // connections; with `auto_migrate` the schema is created and migrated before it returns.
    static Result<Storage> open_postgres(const std::string& db_url, std::uint32_t pool_size, const std::string& schema,
                                         bool auto_migrate);
    // The Redis store at `url` under the key prefix "kestro:"; it has no schema to migrate.
    static Result<Storage> open_redis(const std::string& url);

    const Backend& backend() const { return backend_; }
    Storage clone() const { return *this; }

    // ---- schema and contract -------------------------------------------------------------------
    Result<MigrationReport> migrate();
    Status check_contract_floor();
    Result<bool> is_migrated();
    Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff_ms);

    // ---- enqueue ---------------------------------------------------------------------------------
    Result<Job> enqueue(NewJob job);
    Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> jobs);
    // The live job already holding the unique key, or the job inserted now.
    Result<Job> enqueue_unique(NewJob job);
    Result<std::vector<Job>> enqueue_unique_batch(std::vector<NewJob> jobs);
    Result<Job> enqueue_debounced(NewJob job, const DebounceOptions& options);

    // ---- dequeue and execution claims ----------------------------------------------------------
    // `passed_over`: jobs the take leaves in the store whatever their place (a worker's own give-backs it
    // cannot start yet), bound as parameters.
    Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues, std::int64_t now,
                                       const Namespace& ns, const LifoMap& lifo,
                                       const std::vector<std::string>& passed_over = {});
    Result<std::vector<Job>> dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                           const Namespace& ns, std::uint64_t max, const LifoMap& lifo);
    // dequeue_batch and claim_execution_batch in one step: the SQL stores take and claim each queue's
    // jobs in one transaction. A failure takes nothing from the queue it happened on. The jobs of
    // `passed_over` are left in the store, as for dequeue.
    Result<ClaimedBatch> dequeue_claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                             const Namespace& ns, std::uint64_t max, const LifoMap& lifo,
                                             const std::string& owner,
                                             const std::vector<std::string>& passed_over = {});
    // True where dequeue_claim_batch commits in a transaction of its own beside complete_batch's, so that
    // a take and the storing of other jobs' outcomes overlap (PostgreSQL). On SQLite the two share one
    // writer; Redis answers false as well: a take there is short beside the wait for its result batch.
    bool takes_commit_apart() const;
    // The new epoch when this call wrote the claim; nothing when the job already had one.
    Result<std::optional<std::int64_t>> claim_execution(const std::string& job_id, const std::string& owner);
    // The claim of a job the caller's own take started (`job` as the take returned it), when the take and
    // the claim are apart: written only while the job is still Running under that take (its attempt and
    // start time), so a take that another worker recovered meanwhile leaves no claim behind. A claim of
    // `owner` found on the job is from before this take (nothing of the owner's holds it) and is replaced;
    // another owner's is left. The new epoch, or nothing when no claim was written.
    Result<std::optional<std::int64_t>> claim_taken(const Job& job, const std::string& owner);
    Result<std::vector<std::optional<std::int64_t>>> claim_execution_batch(const std::vector<std::string>& job_ids,
                                                                           const std::string& owner);
    // Moves `old_owner`'s claim of the job to `new_owner` under a fresh epoch: the new epoch, or nothing
    // when `old_owner` no longer holds it. With `owner_stale_before` (the take-over of a dead worker's
    // claim), also nothing while `old_owner`'s registry heartbeat is at or after it, checked atomically
    // with the move: a worker that stamped itself alive since it was found dead keeps its claims.
    Result<std::optional<std::int64_t>> reclaim_execution(const std::string& job_id, const std::string& old_owner,
                                                          const std::string& new_owner,
                                                          std::optional<std::int64_t> owner_stale_before = std::nullopt);
    Status clear_execution_claim(const std::string& job_id, const Namespace& ns);
    Status reschedule_job(const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns);
    // A claimed job the scheduler did not start, back to Pending at `scheduled_at` with its claim deleted,
    // in one write and only while `fence` holds it (the endings' check): true when handed back, false
    // (nothing written) when another dispatch has taken the job over.
    Result<bool> hand_back_job(const std::string& job_id, std::int64_t scheduled_at, const EndingFence& fence,
                               const Namespace& ns);
    // hand_back_job for several jobs: per entry, in order, whether it went back. One transaction on the SQL
    // stores; Redis hands them back one by one.
    Result<std::vector<bool>> hand_back_jobs(const std::vector<JobHandBack>& jobs, const Namespace& ns);
    // True when the outcome is stale: the dispatch no longer holds the job. The endings below make the
    // same check inside their own transaction; this read is for callers that write nothing.
    Result<bool> check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                             std::optional<std::int64_t> epoch, const Namespace& ns);

    // ---- results ---------------------------------------------------------------------------------
    // Every fenced ending checks its `EndingFence` (records.hpp) in the transaction that writes, and
    // fails with ExecutionClaimLost, writing nothing, when the outcome is stale.
    Status complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                        const Namespace& ns);
    // One transaction; per entry, in order, true when it was completed and false when its fence found it
    // stale (left out, the others still complete). An unfenced entry whose job is not Running fails all.
    Result<std::vector<bool>> complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns);
    // complete_batch, and the breaker records of its entries' tasks where the store reads them with the
    // batch at no further round trip (PostgreSQL); elsewhere `breakers` is left absent.
    Result<CompletedBatch> complete_batch_reading_breakers(std::vector<BatchCompletion> completions,
                                                           const Namespace& ns);
    Status record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                         std::optional<std::int64_t> memory_bytes, bool succeeded, const Namespace& ns);
    Status record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                            const Namespace& ns);
    // Back to Pending at `retry_at` with one more retry, claim cleared; fenced.
    Status retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence, const Namespace& ns);
    // Ends the job as Cancelled and, in the same transaction, cancels its waiting dependents; fenced.
    Status mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns);

    // ---- cancellation, requeue, dependents -----------------------------------------------------
    // A Pending job and its waiting dependents end together, in one transaction.
    Result<bool> cancel_job(const std::string& job_id, const Namespace& ns);
    Status cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns);
    Result<bool> request_cancel(const std::string& job_id, const Namespace& ns);
    Result<bool> is_cancel_requested(const std::string& job_id, const Namespace& ns);
    Result<bool> requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns);

    // ---- dead letters ----------------------------------------------------------------------------
    // Moves a job to the dead letters (marker: replaces the stored metadata; shed: the job was
    // shed by admission and is not auto-retried) and fails its dependents, in one transaction. With a
    // fence it is a fenced ending; without one it moves any job not yet ended (and does nothing else).
    Status move_to_dead_letter(const Job& job, const std::string& error, const std::optional<std::string>& marker,
                               bool shed, const std::optional<EndingFence>& fence = std::nullopt);
    Result<std::string> retry_dead(const std::string& dead_id, const Namespace& ns);
    Result<bool> delete_dead(const std::string& dead_id, const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dead_letters(std::int64_t limit, std::int64_t offset, const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dead_letters_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                         const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dead_letters_by_task(const std::string& task_name, std::int64_t limit,
                                                           std::int64_t offset, const Namespace& ns);
    Result<std::uint64_t> purge_dead_by_task(const std::string& task_name, const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(std::int64_t cutoff, std::uint32_t max_retries,
                                                                const Namespace& ns,
                                                                const std::vector<std::string>& queues,
                                                                std::int64_t limit);

    // ---- maintenance sweeps ----------------------------------------------------------------------
    Result<std::uint64_t> expire_pending_jobs(std::int64_t now);
    // Redis: puts the pending jobs of `queues` that a process of an earlier build wrote into the shared
    // pending index alone into their namespaces' own indexes, which the takes read (a rolling upgrade);
    // the number put there; `ns` is the caller's namespace. The SQL stores have one index for every
    // namespace, and do nothing.
    Result<std::uint64_t> index_stray_pending(const std::vector<std::string>& queues, const Namespace& ns);
    Result<std::uint64_t> revoke_task(const std::string& task_name, const Namespace& ns);
    Result<std::uint64_t> purge_queue(const std::string& queue, const Namespace& ns);
    // Running jobs past their deadline (claim time plus a positive timeout_ms), each with its claim's owner
    // and epoch.
    Result<std::vector<TimedOutJob>> timed_out_jobs(std::int64_t now, const Namespace& ns);
    // Running jobs whose claim names an owner outside `live_owners`.
    Result<std::vector<OrphanedJob>> orphaned_jobs(const std::vector<std::string>& live_owners, std::int64_t now,
                                                   const Namespace& ns);
    // Running jobs without an execution claim whose started_at is before `started_before`.
    Result<std::vector<Job>> unclaimed_running_jobs(std::int64_t started_before, const Namespace& ns);
    // Running jobs whose execution claim names `owner` and was taken before `claimed_before`, each with
    // the epoch of that claim.
    Result<std::vector<HeldJob>> running_jobs_claimed_before(const std::string& owner, std::int64_t claimed_before,
                                                             const Namespace& ns);
    Result<std::uint64_t> reap_expired_locks(std::int64_t now);
    // Refreshes the query planner's statistics of the jobs table when they are missing or stale; true
    // when it did. Only PostgreSQL plans its dequeue from such statistics; the other stores do nothing.
    Result<bool> refresh_statistics();
    // Deletes the claims taken before `cutoff`, except the claims of Running jobs.
    Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff);

    // ---- reads, listings, statistics -----------------------------------------------------------
    Result<std::optional<Job>> get_job(const std::string& job_id, const Namespace& ns);
    Result<std::vector<Job>> list_jobs(std::optional<JobStatus> status, const std::optional<std::string>& queue,
                                       const std::optional<std::string>& task_name, std::int64_t limit,
                                       std::int64_t offset, const Namespace& ns);
    Result<std::vector<Job>> list_jobs_after(std::optional<JobStatus> status, const std::optional<std::string>& queue,
                                             const std::optional<std::string>& task_name, std::int64_t limit,
                                             const std::optional<KeysetCursor>& cursor, const Namespace& ns);
    Result<std::vector<Job>> list_jobs_filtered(std::optional<JobStatus> status, const std::optional<std::string>& queue,
                                                const std::optional<std::string>& task_name,
                                                const std::optional<std::string>& metadata_like,
                                                const std::optional<std::string>& error_like,
                                                std::optional<std::int64_t> created_after,
                                                std::optional<std::int64_t> created_before, std::int64_t limit,
                                                std::int64_t offset, const Namespace& ns);
    Result<std::vector<Job>> list_jobs_filtered_after(
        std::optional<JobStatus> status, const std::optional<std::string>& queue,
        const std::optional<std::string>& task_name, const std::optional<std::string>& metadata_like,
        const std::optional<std::string>& error_like, std::optional<std::int64_t> created_after,
        std::optional<std::int64_t> created_before, std::int64_t limit, const std::optional<KeysetCursor>& cursor,
        const Namespace& ns);
    Result<std::vector<Job>> list_archived(std::int64_t limit, std::int64_t offset, const Namespace& ns);
    Result<std::vector<Job>> list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                 const Namespace& ns);
    Result<QueueStats> stats(const Namespace& ns);
    Result<QueueStats> stats_by_queue(const std::string& queue, const Namespace& ns);
    Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const Namespace& ns);
    Result<std::int64_t> count_running_by_task(const std::string& task_name, const Namespace& ns);
    // The running jobs of a queue (of the namespace, where one is given): what a queue's concurrency cap
    // checks at each dispatch, without the queue's archive that stats_by_queue counts too.
    Result<std::int64_t> count_running_by_queue(const std::string& queue, const Namespace& ns);
    Result<std::int64_t> count_pending_by_queue(const std::string& queue);
    Result<std::vector<std::string>> get_dependents(const std::string& job_id, const Namespace& ns);
    Result<std::vector<std::string>> get_dependencies(const std::string& job_id, const Namespace& ns);
    Result<std::vector<JobError>> get_job_errors(const std::string& job_id, const Namespace& ns);
    Status update_progress(const std::string& job_id, std::int32_t progress, const Namespace& ns);

    // ---- retention purges ------------------------------------------------------------------------
    Result<std::uint64_t> purge_completed(std::int64_t cutoff);
    Result<std::uint64_t> purge_dead(std::int64_t cutoff, const Namespace& ns);
    Result<std::uint64_t> purge_job_errors(std::int64_t cutoff);
    Result<std::uint64_t> purge_metrics(std::int64_t cutoff);
    Result<std::uint64_t> purge_task_logs(std::int64_t cutoff);
    Result<std::uint64_t> purge_completed_with_ttl(std::optional<std::int64_t> cutoff);
    Result<std::uint64_t> purge_dead_with_ttl(std::optional<std::int64_t> cutoff);
    Result<RetentionCounts> retention_counts(const RetentionCutoffs& cutoffs, std::int64_t now);

    // ---- task logs, metrics, replays, periodic tasks -------------------------------------------
    Status write_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                          const std::string& message, const std::optional<std::string>& extra, const Namespace& ns);
    Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id, const Namespace& ns);
    Result<std::vector<LogEntry>> query_task_logs(const std::optional<std::string>& task_name,
                                                  const std::optional<std::string>& level, std::int64_t since,
                                                  std::int64_t limit, const Namespace& ns);
    Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, std::int64_t since,
                                                 const Namespace& ns);
    Status record_replay(const std::string& original_job_id, const std::string& replay_job_id,
                         const std::optional<Bytes>& original_result, const std::optional<Bytes>& replay_result,
                         const std::optional<std::string>& original_error,
                         const std::optional<std::string>& replay_error);
    Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& original_job_id);
    Status register_periodic(const PeriodicEntry& entry);
    Result<std::vector<PeriodicEntry>> list_periodic();
    Result<bool> delete_periodic(const std::string& name);
    Result<bool> set_periodic_enabled(const std::string& name, bool enabled);
    Result<std::vector<PeriodicEntry>> due_periodic_tasks(std::int64_t now);
    Status update_periodic_schedule(const std::string& name, std::int64_t last_run, std::int64_t next_run);
    // Takes one fire time of a due task: moves it to `next_run` and enqueues `job`, only while the
    // task still holds the next_run `due` was read with. False when another scan took it first.
    Result<bool> fire_periodic(const PeriodicEntry& due, std::int64_t fired_at, std::int64_t next_run, NewJob job);

    // ---- locks, rate limits, settings ----------------------------------------------------------
    Result<bool> acquire_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms);
    Result<bool> extend_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms);
    // Extends the owner's lease when it holds the lock, else tries to take it.
    Result<bool> extend_or_acquire_lock(const std::string& lock_name, const std::string& owner_id,
                                        std::int64_t ttl_ms);
    Result<bool> release_lock(const std::string& lock_name, const std::string& owner_id);
    Result<std::optional<LockInfo>> get_lock_info(const std::string& lock_name);
    Result<bool> acquire_rate_limit_token(const std::string& key, double capacity, double refill_per_sec);
    // Gives back a token taken for a job that went back to the queue unstarted: the bucket is refilled to
    // now at its stored rate, then gains one token up to its capacity. False when there is no such bucket
    // (none is created) or it was already full.
    Result<bool> return_rate_limit_token(const std::string& key);
    Result<std::optional<std::string>> get_setting(const std::string& key);
    Status set_setting(const std::string& key, const std::string& value);
    Result<bool> set_setting_if(const std::string& key, const std::optional<std::string>& expected,
                                const std::string& value);
    Result<bool> delete_setting(const std::string& key);
    Result<std::unordered_map<std::string, std::string>> list_settings();

    // ---- queue pause state and circuit breakers ------------------------------------------------
    Status pause_queue(const std::string& queue);
    Status resume_queue(const std::string& queue);
    Result<std::vector<std::string>> list_paused_queues();
    Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const std::string& task_name);
    Result<std::vector<CircuitBreakerState>> list_circuit_breakers();
    Status save_circuit_breaker(const CircuitBreakerState& state);
    // Applies `change` to the task's record in one transaction and saves the record whole when it
    // says so (a record left absent is not saved); `change` may run more than once and must not call the store.
    Status update_circuit_breaker(const std::string& task_name, const BreakerChange& change);

    // ---- worker registry -------------------------------------------------------------------------
    Status register_worker(const WorkerRegistration& worker);
    // True when the worker had a registry entry to stamp; an id without one is not an error.
    Result<bool> worker_heartbeat(const std::string& worker_id, const std::optional<std::string>& resource_health);
    Status set_worker_status(const std::string& worker_id, bool draining);
    Status unregister_worker(const std::string& worker_id);
    // A worker id is one live process. Writes `worker`'s registration (last_heartbeat now, started_at
    // `started_at`, status "active") only when its id has no row, or a row whose heartbeat is before
    // `stale_before`, or the row that is the registration `replacing` (one whose process the caller found
    // gone); otherwise writes nothing and returns the row that holds the id. The test and the write are
    // one transaction (one script): of two processes registering under one id at once, one finds the other's.
    Result<std::optional<WorkerRecord>> register_worker_unless_held(const WorkerRegistration& worker,
                                                                    std::int64_t started_at, std::int64_t stale_before,
                                                                    const std::optional<WorkerIdentity>& replacing);
    // Stamps the heartbeat of the registration `who` (and sets its status "draining" or "active" when
    // `draining` is given) only while its id's row is that registration.
    Result<RegistrationStamp> stamp_worker_registration(const WorkerIdentity& who, std::optional<bool> draining);
    // Removes the id's row only while it is the registration `who`; true when it did.
    Result<bool> unregister_worker_registration(const WorkerIdentity& who);
    Result<std::vector<WorkerRecord>> list_workers();
    Result<std::vector<std::string>> reap_dead_workers();
    // Ids of the workers whose last heartbeat is at or after `cutoff`.
    Result<std::vector<std::string>> live_workers(std::int64_t cutoff);
    // Never fails: election and reap errors are logged and answered with an empty list.
    std::vector<std::string> reap_dead_workers_if_leader(const std::string& worker_id);
    Result<std::uint64_t> reap_ephemeral_subscriptions_if_leader(const std::optional<std::string>& worker_id);

    // ---- topics and subscriptions --------------------------------------------------------------
    Status declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms);
    Result<std::optional<DeclaredTopic>> get_declared_topic(const std::string& name);
    Result<std::vector<DeclaredTopic>> list_declared_topics();
    Status register_subscription(const NewSubscription& subscription);
    Result<bool> unsubscribe(const std::string& topic, const std::string& subscription_name);
    Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                         bool active);
    Result<std::vector<TopicSubscription>> list_subscriptions();
    Result<std::vector<TopicSubscription>> list_subscriptions_for_topic(const std::string& topic);
    Result<std::uint64_t> reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers);
    Result<TopicMessage> publish_to_log_topic(const std::string& topic, Bytes payload,
                                              const std::optional<std::string>& metadata,
                                              const std::optional<std::string>& notes,
                                              std::optional<std::int64_t> expires_at);
    Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic,
                                                          const std::string& subscription_name, std::int64_t limit);
    Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                  const std::string& cursor);
    Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic,
                                                           const std::string& subscription_name, std::int64_t limit,
                                                           std::int64_t lease_ms, std::int64_t now);
    Result<bool> ack_message(const std::string& topic, const std::string& subscription_name,
                             const std::string& message_id);
    Result<bool> nack_message(const std::string& topic, const std::string& subscription_name,
                              const std::string& message_id);
    Result<std::vector<TopicLogStats>> topic_log_stats();
    Result<std::vector<SubscriptionBacklog>> topic_backlog_stats();
    Result<std::uint64_t> purge_topic_messages(std::int64_t now, std::int64_t limit);

    // ---- durable steps ---------------------------------------------------------------------------
    Result<std::vector<StepRecord>> load_steps(const std::string& job_id, const Namespace& ns);
    // True when the same step was already stored (nothing new written).
    Result<bool> commit_run_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt,
                                 std::optional<std::int64_t> epoch, const StepLimits& limits, const Namespace& ns);
    Result<SleepCommit> commit_sleep_step(const StepCommitRequest& step, const std::string& owner,
                                          std::int32_t attempt, std::optional<std::int64_t> epoch,
                                          std::int64_t wake_at, const StepLimits& limits, const Namespace& ns);

private:
    // Calls `f` with the selected store.
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& store) -> decltype(auto) { return f(*store); }, backend_);
    }

    Backend backend_;
};

}  // namespace kestro
