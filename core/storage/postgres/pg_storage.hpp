#pragma once
// The PostgreSQL store: every storage operation inside one named schema of a PostgreSQL database.
// It holds the schema name and a shared handle on its connection pool; every checkout makes sure
// the connection's search path names the schema (set once per connection, again only when a text
// may have changed it), so no statement names it. Operations are defined one group per file beside this one;
// where the SQLite store behaves the same they run the shared code of core/storage/sql/store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/cursor.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/postgres/commit_sharing.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/records.hpp"
#include "core/storage/step_records.hpp"
#include "core/util/connection_pool.hpp"

namespace kestro::postgres {

using Pool = ConnectionPool<PgConnection>;
using Lease = Pool::Lease;
using Namespace = std::optional<std::string>;

inline constexpr std::uint32_t kDefaultPoolSize = 10;
inline constexpr std::string_view kDefaultSchema = "kestro";

// What the server knows of the jobs table's statistics: its size now and when last analysed, the
// rows changed since, whether any column has statistics, and the seconds since the last analysis
// (none: never).
struct JobsTableStatistics {
    std::int64_t pages = 0;
    std::int64_t analysed_pages = 0;
    std::int64_t analysed_rows = 0;
    std::int64_t changed_rows = 0;
    bool column_statistics = false;
    std::optional<std::int64_t> seconds_since_analysis;
};

// Stale: a table grown to more than four times its size when last analysed, and past 64 pages; or,
// 10 s or more after the last analysis by whoever ran it (autovacuum included), a table with pages
// and no column statistics, or one whose changes since outnumber twice its rows then plus 1000. The
// rest keeps several workers over a busy queue of a steady size from analysing it over and over.
bool jobs_statistics_stale(const JobsTableStatistics& s);

class PostgresStorage {
public:
    // The worker's take commits in a transaction of its own beside the result loop's endings: the server
    // runs both at once and lets their commits share its log flush (see Storage::takes_commit_apart).
    static constexpr bool kTakeCommitsApart = true;

    // Checks the schema name, fills a pool of `pool_size` connections to `db_url` and, with
    // `auto_migrate`, creates and migrates the schema and archives finished jobs.
    static Result<std::shared_ptr<PostgresStorage>> open(const std::string& db_url, std::uint32_t pool_size,
                                                         const std::string& schema, bool auto_migrate);
    // The same with pool settings of the caller's choosing (tests shorten the timeouts).
    static Result<std::shared_ptr<PostgresStorage>> open_with(const std::string& db_url, PoolOptions options,
                                                              const std::string& schema, bool auto_migrate);

    // A pooled connection whose search path names the store's schema.
    Result<Lease> checkout();
    // Runs `f(connection)` in a writing transaction that may be shared with other shared writes of this
    // store, one commit for all (see CommitSharing).
    template <class F>
    auto shared_write(F&& f) -> decltype(f(std::declval<PgConnection&>())) {
        return share_commit(*sharing_, [this] { return checkout(); }, std::forward<F>(f));
    }
    const std::string& schema() const { return schema_; }
    const std::shared_ptr<Pool>& pool() const { return pool_; }

    // ---- frame -----------------------------------------------------------------------------------
    Result<MigrationReport> migrate();
    Result<bool> is_migrated();
    Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff_ms);
    // Analyses the jobs table when the planner's statistics of it are missing or stale (see
    // jobs_statistics_stale); true when it did. Without them the claim query's plan reads and sorts
    // every pending job of the queue on each dequeue instead of a few rows of its index.
    Result<bool> refresh_statistics();

    // ---- enqueue ---------------------------------------------------------------------------------
    Result<Job> enqueue(NewJob request);
    Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> requests);

    Result<UniqueEnqueue> enqueue_unique(NewJob request);
    Result<std::vector<UniqueEnqueue>> enqueue_unique_batch(std::vector<NewJob> requests);
    Result<Job> enqueue_debounced(NewJob request, const DebounceOptions& options);

    // ---- dequeue and execution claims ----------------------------------------------------------
    Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues, std::int64_t now, const Namespace& ns,
                                       const std::unordered_map<std::string, bool>& lifo,
                                       const std::vector<std::string>& passed_over = {});
    Result<std::vector<Job>> dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                           const Namespace& ns, std::uint64_t max,
                                           const std::unordered_map<std::string, bool>& lifo);
    Result<ClaimedBatch> dequeue_claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                             const Namespace& ns, std::uint64_t max,
                                             const std::unordered_map<std::string, bool>& lifo,
                                             const std::string& owner, const std::vector<std::string>& passed_over = {});
    Result<std::optional<std::int64_t>> claim_execution(const std::string& job_id, const std::string& owner);
    Result<std::optional<std::int64_t>> claim_taken(const Job& job, const std::string& owner);
    Result<std::vector<std::optional<std::int64_t>>> claim_execution_batch(const std::vector<std::string>& job_ids,
                                                                           const std::string& owner);
    Result<std::optional<std::int64_t>> reclaim_execution(const std::string& job_id, const std::string& old_owner,
                                                          const std::string& new_owner,
                                                          std::optional<std::int64_t> owner_stale_before);
    Status clear_execution_claim(const std::string& job_id, const Namespace& ns);
    Status reschedule_job(const std::string& job_id, std::int64_t scheduled_at, const Namespace& ns);
    Result<bool> hand_back_job(const std::string& job_id, std::int64_t scheduled_at, const EndingFence& fence,
                               const Namespace& ns);
    Result<std::vector<bool>> hand_back_jobs(const std::vector<JobHandBack>& jobs, const Namespace& ns);

    // ---- results ---------------------------------------------------------------------------------
    Result<bool> check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                             std::optional<std::int64_t> epoch, const Namespace& ns);
    Status complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                        const Namespace& ns);
    Result<std::vector<bool>> complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns);
    Result<CompletedBatch> complete_batch_reading_breakers(std::vector<BatchCompletion> completions,
                                                           const Namespace& ns);
    Status record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                         std::int64_t memory_bytes, bool succeeded, const Namespace& ns);
    Status record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                            const Namespace& ns);
    Status retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence, const Namespace& ns);
    Status mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns);
    Status update_circuit_breaker(const std::string& task_name, const BreakerChange& change);
    Result<std::vector<Job>> unclaimed_running_jobs(std::int64_t started_before, const Namespace& ns);
    Result<std::vector<HeldJob>> running_jobs_claimed_before(const std::string& owner, std::int64_t claimed_before,
                                                             const Namespace& ns);

    // ---- cancellation, requeue, dependents -----------------------------------------------------
    Result<bool> cancel_job(const std::string& job_id, const Namespace& ns);
    Status cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns);
    Result<bool> request_cancel(const std::string& job_id, const Namespace& ns);
    Result<bool> is_cancel_requested(const std::string& job_id, const Namespace& ns);
    Result<bool> requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns);

    // ---- reads -----------------------------------------------------------------------------------
    Result<std::optional<Job>> get_job(const std::string& job_id, const Namespace& ns);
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
        std::optional<std::int64_t> created_before, std::int64_t limit, const std::optional<KeysetCursor>& after,
        const Namespace& ns);
    Result<std::vector<Job>> list_archived(std::int64_t limit, std::int64_t offset, const Namespace& ns);
    Result<std::vector<Job>> list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& after,
                                                 const Namespace& ns);
    Result<QueueStats> stats(const Namespace& ns);
    Result<QueueStats> stats_by_queue(const std::string& queue, const Namespace& ns);
    Result<std::unordered_map<std::string, QueueStats>> stats_all_queues(const Namespace& ns);
    Result<std::int64_t> count_running_by_task(const std::string& task_name, const Namespace& ns);
    Result<std::int64_t> count_running_by_queue(const std::string& queue, const Namespace& ns);
    Result<std::int64_t> count_pending_by_queue(const std::string& queue);
    Result<std::vector<std::string>> get_dependents(const std::string& job_id, const Namespace& ns);
    Result<std::vector<std::string>> get_dependencies(const std::string& job_id, const Namespace& ns);
    Result<std::vector<JobError>> get_job_errors(const std::string& job_id, const Namespace& ns);
    Status update_progress(const std::string& job_id, std::int32_t progress, const Namespace& ns);

    // ---- locks, rate limits, settings ----------------------------------------------------------
    Result<bool> acquire_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms);
    Result<bool> extend_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t ttl_ms);
    Result<bool> release_lock(const std::string& lock_name, const std::string& owner_id);
    Result<std::optional<LockInfo>> get_lock_info(const std::string& lock_name);
    Result<bool> acquire_rate_limit_token(const std::string& key, double max_tokens, double refill_rate);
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

    // ---- worker registry -------------------------------------------------------------------------
    Status register_worker(const WorkerRegistration& worker);
    Result<bool> worker_heartbeat(const std::string& worker_id, const std::optional<std::string>& resource_health);
    Status set_worker_status(const std::string& worker_id, bool draining);
    Status unregister_worker(const std::string& worker_id);
    Result<std::optional<WorkerRecord>> register_worker_unless_held(const WorkerRegistration& worker,
                                                                    std::int64_t started_at, std::int64_t stale_before,
                                                                    const std::optional<WorkerIdentity>& replacing);
    Result<RegistrationStamp> stamp_worker_registration(const WorkerIdentity& who, std::optional<bool> draining);
    Result<bool> unregister_worker_registration(const WorkerIdentity& who);
    Result<std::vector<WorkerRecord>> list_workers();
    Result<std::vector<std::string>> reap_dead_workers();
    Result<std::vector<std::string>> live_workers(std::int64_t cutoff);

    // ---- dead letters ----------------------------------------------------------------------------
    Result<std::string> retry_dead(const std::string& dead_id, const Namespace& ns);
    Result<bool> delete_dead(const std::string& dead_id, const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dead_letters(std::int64_t limit, std::int64_t offset, const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dead_letters_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                         const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dead_letters_by_task(const std::string& task_name, std::int64_t limit,
                                                           std::int64_t offset, const Namespace& ns);
    Result<std::uint64_t> purge_dead_by_task(const std::string& task_name, const Namespace& ns);
    Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(std::int64_t cutoff, std::int32_t ceiling,
                                                                const Namespace& ns,
                                                                const std::vector<std::string>& queues,
                                                                std::int64_t limit);

    // ---- retention purges ------------------------------------------------------------------------
    Result<std::uint64_t> purge_completed(std::int64_t cutoff);
    Result<std::uint64_t> purge_dead(std::int64_t cutoff, const Namespace& ns);
    Result<std::uint64_t> purge_job_errors(std::int64_t cutoff);
    Result<std::uint64_t> purge_metrics(std::int64_t cutoff);
    Result<std::uint64_t> purge_task_logs(std::int64_t cutoff);
    Result<std::uint64_t> purge_completed_with_ttl(std::optional<std::int64_t> cutoff);
    Result<std::uint64_t> purge_dead_with_ttl(std::optional<std::int64_t> cutoff);
    Result<RetentionCounts> retention_counts(const RetentionCutoffs& cutoffs, std::int64_t now);

    // ---- maintenance sweeps ----------------------------------------------------------------------
    Result<std::uint64_t> expire_pending_jobs(std::int64_t now);
    Result<std::uint64_t> revoke_task(const std::string& task_name, const Namespace& ns);
    Result<std::uint64_t> purge_queue(const std::string& queue, const Namespace& ns);
    Result<std::vector<TimedOutJob>> timed_out_jobs(std::int64_t now, const Namespace& ns);
    Result<std::vector<OrphanedJob>> orphaned_jobs(const std::vector<std::string>& live_owners, const Namespace& ns);
    Result<std::uint64_t> reap_expired_locks(std::int64_t now);
    Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff);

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

    // ---- topics and subscriptions --------------------------------------------------------------
    Status declare_topic(const std::string& name, TopicMode mode, std::optional<std::int64_t> retention_ms);
    Result<std::optional<DeclaredTopic>> get_declared_topic(const std::string& name);
    Result<std::vector<DeclaredTopic>> list_declared_topics();
    Status register_subscription(const NewSubscription& subscription);
    Result<bool> unsubscribe(const std::string& topic, const std::string& subscription_name);
    Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription_name, bool active);
    Result<std::vector<TopicSubscription>> list_subscriptions();
    Result<std::vector<TopicSubscription>> list_subscriptions_for_topic(const std::string& topic);
    Result<std::uint64_t> reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers);
    Result<TopicMessage> publish_to_log_topic(const std::string& topic, Bytes payload,
                                              const std::optional<std::string>& metadata,
                                              const std::optional<std::string>& notes,
                                              std::optional<std::int64_t> expires_at);
    Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                          std::int64_t limit);
    Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                  const std::string& message_id);
    Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                           std::int64_t limit, std::int64_t lease_ms, std::int64_t now);
    Result<bool> ack_message(const std::string& topic, const std::string& subscription_name,
                             const std::string& message_id);
    Result<bool> nack_message(const std::string& topic, const std::string& subscription_name,
                              const std::string& message_id);
    Result<std::vector<TopicLogStats>> topic_log_stats();
    Result<std::vector<SubscriptionBacklog>> topic_backlog_stats();
    Result<std::uint64_t> purge_topic_messages(std::int64_t now, std::int64_t limit);

    // ---- durable steps ---------------------------------------------------------------------------
    Result<std::vector<StepRecord>> load_steps(const std::string& job_id, const Namespace& ns);
    Result<bool> commit_run_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt,
                                 std::optional<std::int64_t> epoch, const StepLimits& limits, const Namespace& ns);
    Result<SleepCommit> commit_sleep_step(const StepCommitRequest& step, const std::string& owner, std::int32_t attempt,
                                          std::optional<std::int64_t> epoch, std::int64_t wake_at,
                                          const StepLimits& limits, const Namespace& ns);


private:
    PostgresStorage(std::shared_ptr<Pool> pool, std::string schema) : pool_(std::move(pool)), schema_(std::move(schema)) {}

    std::shared_ptr<Pool> pool_;
    std::string schema_;
    std::unique_ptr<CommitSharing> sharing_ = std::make_unique<CommitSharing>();
};

// The dead-letter move (see move_to_dead_letter_sqlite): with a fence, only while the fence holds.
Status move_to_dead_letter_pg(PostgresStorage& store, const Job& job, const std::string& error,
                              const std::optional<std::string>& marker, bool shed,
                              const std::optional<EndingFence>& fence);

}  // namespace kestro::postgres
