#pragma once
// The Redis store: every storage operation over one Redis server, under a key prefix ("kestro:").
// It holds the connection settings and the prefix; no job state lives in memory (beside the ids of
// jobs known to have no expiry, a fact fixed when a job is created). Every
// operation has a connection to itself for its whole duration; changes that must not interleave
// with other clients run as Lua scripts (scripts/*.lua) that do all their reads and checks before
// their first write. Operations are defined one group per file beside this one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/cursor.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/redis_connection.hpp"

#include <fmt/format.h>

namespace kestro::redis {

using Namespace = std::optional<std::string>;


// The pending score: priority band (higher priority first), then scheduled time.
std::int64_t pending_score(std::int32_t priority, std::int64_t scheduled_at);
// The owner of a claim value: everything before its last colon, or the whole value.
std::string claim_owner(std::string_view value);
// The claim's time (milliseconds) when the value ends in ":{digits}.{digits}".
std::optional<std::int64_t> claim_time(std::string_view value);
// The claim's epoch text when the value ends in ":{digits}.{digits}".
std::optional<std::string> claim_epoch(std::string_view value);
std::string optional_epoch_text(std::optional<std::int64_t> epoch);

class RedisStorage {
public:
    // Parses the URL, connects and sends PING; every failure is QueueError::Config. `keep_idle`
    // healthy connections are kept between operations (0: a new connection per operation).
    static Result<std::shared_ptr<RedisStorage>> open(const std::string& url, const std::string& prefix,
                                                      std::size_t keep_idle = kDefaultKeepIdle);
    static constexpr std::size_t kDefaultKeepIdle = 16;

    // ---- keys --------------------------------------------------------------------------------------
    std::string key(std::initializer_list<std::string_view> parts) const;
    std::string unique_key(const Namespace& ns, std::string_view unique) const;
    std::string debounce_index_key(const Namespace& ns, std::string_view debounce) const;
    // The entries of a queue's pending index (queue:{q}:pending, every namespace's jobs) of one
    // namespace alone, which takes read so that another namespace's backlog costs them nothing. Every
    // write to the shared index is made to this one too.
    std::string namespace_pending_key(std::string_view queue, const Namespace& ns) const;
    const std::string& prefix() const { return prefix_; }

    Result<Client::Lease> connect() const { return client_->connect(); }

    // ---- job records (on the caller's connection) ----------------------------------------------
    // The document text and the job read from it.
    struct Loaded {
        std::string text;
        Job job;
    };
    Result<std::optional<Loaded>> load_live(Connection& c, const std::string& id) const;
    Result<std::optional<Job>> load_live_job(Connection& c, const std::string& id) const;
    Result<std::optional<Job>> load_archived_job(Connection& c, const std::string& id) const;
    // Archives `ended` (already in its final state) while the stored document is still `read_text`.
    // Answers "ok", "gone", "changed" or "claim_lost".
    struct FinalizeExtras {
        std::optional<EndingFence> fence;
        bool drop_cancel_request = false;
        std::optional<DeadJobEntry> dead_letter;
        // Written with the ending, by the same script: never for an ending that did not apply.
        std::optional<MetricEntry> metric;
    };
    Result<std::string> finalize_job(Connection& c, const std::string& read_text, const Job& ended,
                                     JobStatus previous, const FinalizeExtras& extras) const;
    // The plain commands of finalize_job's writes for a job whose checks the caller made itself under
    // WATCH (its document and claim read, no unique key to release): the move to the archive, for a
    // MULTI/EXEC. `json` is the ended job's document.
    void archive_writes(std::vector<Argv>& cmds, const Job& ended, JobStatus previous, std::string json) const;
    // The script call finalize_job sends, for callers that send several in one round trip.
    Result<Connection::ScriptCall> finalize_call(const std::string& read_text, const Job& ended, JobStatus previous,
                                                 const FinalizeExtras& extras) const;
    // Puts `pending` (already Pending) back in the pending index while the stored document is still
    // `read_text`. Answers "ok", "gone", "changed" or "claim_lost".
    Result<std::string> move_to_pending(Connection& c, const std::string& read_text, const Job& pending,
                                        JobStatus previous, bool drop_claim, const std::optional<EndingFence>& fence,
                                        bool drop_cancel_request) const;
    Status delete_archived_job(Connection& c, const Job& job, bool drop_errors) const;
    // Sends the backlog moves of the delivery jobs among `jobs` entering `status`, after a claim;
    // a failure is logged, never returned (the backlogs serve the report only).
    void reindex_delivery_backlog(Connection& c, const std::vector<Job>& jobs, JobStatus status) const;
    Status check_dependencies(Connection& c, const std::vector<std::string>& deps, const Namespace& ns,
                              const std::unordered_map<std::string, Namespace>* batch) const;
    // Moves a job to the dead letters, only while it is still live and unchanged (re-read on change).
    // With a fence, only while it holds (else ExecutionClaimLost).
    Status move_to_dead_letter(const Job& job, const std::string& error, const std::optional<std::string>& marker,
                               bool shed, const std::optional<EndingFence>& fence = std::nullopt);

    // ---- frame -----------------------------------------------------------------------------------
    Result<MigrationReport> migrate();
    Result<bool> is_migrated();
    Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff_ms);

    // ---- enqueue ---------------------------------------------------------------------------------
    Result<Job> enqueue(NewJob request);
    Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> requests);

    Result<UniqueEnqueue> enqueue_unique(NewJob request);
    Result<std::vector<UniqueEnqueue>> enqueue_unique_batch(std::vector<NewJob> requests);
    Result<Job> enqueue_debounced(NewJob request, const DebounceOptions& options);

    // ---- dequeue and execution claims ----------------------------------------------------------
    // One queue: the facade walks its queue list itself. No dispatch order: a queue is served in the
    // order of its pending index.
    // `passed_over`: jobs the take leaves in the store (see Storage::dequeue_claim_batch).
    Result<std::optional<Job>> dequeue(const std::string& queue, std::int64_t now, const Namespace& ns,
                                       const std::vector<std::string>& passed_over = {});
    Result<std::vector<Job>> dequeue_batch(const std::vector<std::string>& queues, std::int64_t now,
                                           const Namespace& ns, std::uint64_t max,
                                           const std::unordered_map<std::string, bool>& lifo);
    // Takes due jobs as dequeue_batch does and writes their execution claims, on one connection.
    Result<ClaimedBatch> dequeue_claim_batch(const std::vector<std::string>& queues, std::int64_t now,
                                             const Namespace& ns, std::uint64_t max,
                                             const std::unordered_map<std::string, bool>& lifo,
                                             const std::string& owner, const std::vector<std::string>& passed_over = {});
    Result<std::vector<Job>> claim_from_queue(const std::string& queue, std::int64_t now, const Namespace& ns,
                                              std::uint64_t wanted);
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

    // ---- results ---------------------------------------------------------------------------------
    Result<bool> check_fence(const std::string& job_id, const std::string& owner, std::int32_t attempt,
                             std::optional<std::int64_t> epoch, const Namespace& ns);
    Status complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                        const Namespace& ns);
    Result<std::vector<bool>> complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns);
    // Notes the jobs a take claimed whose documents are small as stored (kSmallDocument at most, by
    // their payload, result and texts): their completion reads them in one MGET, any other in pieces.
    void note_taken(const std::vector<Job>& jobs) const;
    Status record_metric(const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                         std::int64_t memory_bytes, bool succeeded, const Namespace& ns);
    Status record_job_error(const std::string& job_id, std::int32_t attempt, const std::string& error,
                            const Namespace& ns);
    Status retry_job(const std::string& job_id, std::int64_t retry_at, const EndingFence& fence, const Namespace& ns);
    Status mark_cancelled(const std::string& job_id, const EndingFence& fence, const Namespace& ns);

    // ---- cancellation, requeue, dependents -----------------------------------------------------
    Result<bool> cancel_job(const std::string& job_id, const Namespace& ns);
    Status cancel_dependents(const std::string& job_id, const std::string& reason, const Namespace& ns);
    Result<bool> request_cancel(const std::string& job_id, const Namespace& ns);
    Result<bool> is_cancel_requested(const std::string& job_id, const Namespace& ns);
    Result<bool> requeue_job(const std::string& job_id, std::int64_t now, const Namespace& ns);

    // ---- reads -----------------------------------------------------------------------------------
    Result<std::optional<Job>> get_job(const std::string& job_id, const Namespace& ns);
    Result<std::vector<Job>> list_jobs(std::optional<JobStatus> status, const std::optional<std::string>& queue,
                                       const std::optional<std::string>& task_name, std::int64_t limit,
                                       std::int64_t offset, const Namespace& ns);
    Result<std::vector<Job>> list_jobs_after(std::optional<JobStatus> status, const std::optional<std::string>& queue,
                                             const std::optional<std::string>& task_name, std::int64_t limit,
                                             const std::optional<KeysetCursor>& after, const Namespace& ns);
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
    Status update_circuit_breaker(const std::string& task_name, const BreakerChange& change);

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
    // Puts the jobs found in a queue's shared pending index alone (written by a process of an earlier
    // build) into their namespaces' own indexes, which the takes read; the number put there. A slice of
    // each queue's shared index per call, the walk going on at the next (pending_namespaces.cpp); `ns`
    // is the caller's namespace, whose index is counted from the first call on.
    Result<std::uint64_t> index_stray_pending(const std::vector<std::string>& queues, const Namespace& ns = std::nullopt);
    Result<std::uint64_t> revoke_task(const std::string& task_name, const Namespace& ns);
    Result<std::uint64_t> purge_queue(const std::string& queue, const Namespace& ns);
    Result<std::vector<TimedOutJob>> timed_out_jobs(std::int64_t now, const Namespace& ns);
    Result<std::vector<OrphanedJob>> orphaned_jobs(const std::vector<std::string>& live_owners, const Namespace& ns);
    Result<std::vector<Job>> unclaimed_running_jobs(std::int64_t started_before, const Namespace& ns);
    Result<std::vector<HeldJob>> running_jobs_claimed_before(const std::string& owner, std::int64_t claimed_before,
                                                             const Namespace& ns);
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
    // `fired_at` is the fire's moment: the task's last_run and the job's created_at.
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
    RedisStorage(std::shared_ptr<Client> client, std::string prefix)
        : client_(std::move(client)), prefix_(std::move(prefix)) {}

    // Inserts `job` under its unique key unless a live job holds the key (then answers that job), in one
    // script call on `c`.
    Result<UniqueEnqueue> insert_unique(Connection& c, Job job, const std::vector<std::string>& deps);

    std::shared_ptr<Client> client_;
    std::string prefix_;
    // Jobs this store took with a small document (note_taken), each with the number of its take, until
    // their completion. Past kSmallTakenKept entries (jobs that ended another way) the older half is
    // dropped: a job dropped while still running is read in pieces, as one taken elsewhere is.
    static constexpr std::size_t kSmallDocument = 64 * 1024;
    static constexpr std::size_t kSmallTakenKept = 16'384;
    mutable std::mutex small_taken_mutex_;
    mutable std::unordered_map<std::string, std::uint64_t> small_taken_;
    mutable std::uint64_t takes_noted_ = 0;
    // Where the reap's walk of each queue's shared pending index stopped, taken up by the next reap
    // (index_stray_pending).
    std::mutex sweep_mutex_;
    std::unordered_map<std::string, std::string> stray_cursors_;
};

// ---- helpers shared by the operation groups -------------------------------------------------------
// Appends the backlog moves of a delivery job entering `status` (nothing for any other job).
void subscription_backlog_keys(const RedisStorage& s, std::vector<Argv>& cmds, const Job& job, JobStatus status);
// Appends the removal of `job_id` from the dead backlog of the subscription the notes name, if any.
void subscription_dead_key(const RedisStorage& s, std::vector<Argv>& cmds, const std::optional<std::string>& notes,
                           const std::string& job_id);
// Takes the execution claims of `job_ids` that have none, on the caller's connection, in one script:
// per job the new claim's epoch, or none where a claim was already there.
Result<std::vector<std::optional<std::int64_t>>> take_execution_claims(const RedisStorage& s, Connection& c,
                                                                       const std::vector<std::string>& job_ids,
                                                                       const std::string& owner);
// Runs finalize_job calls (RedisStorage::finalize_call) as few batched script calls, all in one round
// trip: a reply per call, in order, each the answer finalize_job would have given it alone.
Result<std::vector<Reply>> finalize_each(Connection& c, const std::vector<Connection::ScriptCall>& calls);
// A fresh claim epoch (0 to 2^63 - 1), `count` of them from one read of the system's randomness, and
// the stored value of a claim taken by `owner` at `now` (what comes before its epoch, and the whole).
std::int64_t fresh_epoch();
std::vector<std::int64_t> fresh_epochs(std::size_t count);
std::string claim_value_start(const std::string& owner, std::int64_t now);
std::string claim_value(const std::string& owner, std::int64_t now, std::int64_t epoch);
// Appends the writes of a task metric record (its document, then its two time indexes).
void append_metric_writes(const RedisStorage& s, std::vector<Argv>& cmds, const MetricEntry& m, std::string json);
// Copies the shared pending indexes into the namespaces' own, unless a build that keeps those did
// so before on this store (RedisStorage::open runs it).
Status index_pending_by_namespace(const RedisStorage& s);
// Every key matching the pattern (SCAN with COUNT 100 until the cursor comes back to 0).
Result<std::vector<std::string>> scan_keys(Connection& c, const std::string& pattern);
// Up to `limit` members of a sorted set after the cursor, by descending score.
Result<std::vector<std::string>> zset_page_after(Connection& c, const std::string& key,
                                                 const std::optional<KeysetCursor>& cursor, std::int64_t limit);
// Newest created first (ids descending on ties), strictly after the cursor, at most `limit`.
std::vector<Job> redis_sort_jobs_desc(std::vector<Job> jobs, const std::optional<KeysetCursor>& cursor,
                                      std::int64_t limit);
// The retention dry run: what purge_job_errors, purge_dead_with_ttl (at `now`), purge_task_logs and
// purge_metrics would remove with the same cutoff.
Result<std::int64_t> count_job_errors_before(const RedisStorage& s, std::int64_t cutoff);
Result<std::int64_t> count_dead_before(const RedisStorage& s, std::optional<std::int64_t> cutoff, std::int64_t now);
Result<std::int64_t> count_task_logs_before(const RedisStorage& s, std::int64_t cutoff);
Result<std::int64_t> count_metrics_before(const RedisStorage& s, std::int64_t cutoff);
Result<std::int64_t> count_archived_expired(const RedisStorage& s, std::optional<std::int64_t> cutoff, std::int64_t now);
Result<StepRecord> parse_step_row(const std::string& job_id, std::int32_t position, std::string_view row);
QueueError step_commit_reply_error(const StepCommitRequest& step, const StepLimits& limits, const Reply& reply);

}  // namespace kestro::redis
