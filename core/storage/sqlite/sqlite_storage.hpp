#pragma once
// The SQLite store: every storage operation over one database file. It holds a shared handle on its
// connection pool and the line its writers queue in for the pool's writer connection; no job state
// lives in memory and no transaction outlives an operation.
// Operations are defined one group per file beside this one.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/cursor.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sqlite/checkpointer.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/storage/storage_shared_write.hpp"
#include "core/util/connection_pool.hpp"

namespace kestro::sqlite {

using Pool = ConnectionPool<SqliteConnection>;
using Lease = Pool::Lease;
using Namespace = std::optional<std::string>;

// How a transaction takes SQLite's write lock.
enum class TxKind : std::uint8_t { Deferred, Immediate, Exclusive };

// The four pragmas every pooled connection runs once, in this order, before it is first handed out.
Status apply_pragmas(SqliteConnection& connection);

// Runs `body` (returning Result<T>) inside one transaction on `c`. A connection already inside a
// transaction is refused. Commit on success; rollback on failure, keeping the body's error unless
// the rollback itself fails.
template <class F>
auto in_transaction(SqliteConnection& c, TxKind kind, F&& body) -> decltype(body()) {
    if (c.in_transaction()) return fail(QueueError::Storage{"cannot start a transaction within a transaction"});
    Status begun = kind == TxKind::Immediate   ? c.begin_immediate()
                   : kind == TxKind::Exclusive ? c.begin_exclusive()
                                               : c.begin();
    if (!begun) return std::unexpected(std::move(begun).error());
    auto result = body();
    if (!result) {
        if (Status rolled = c.rollback(); !rolled && c.in_transaction()) return std::unexpected(std::move(rolled).error());
        return result;
    }
    if (Status committed = c.commit(); !committed) {
        if (c.in_transaction()) (void)c.rollback();
        return std::unexpected(std::move(committed).error());
    }
    return result;
}

// A nested step inside an open transaction: a savepoint released on success and rolled back to on
// failure, so the enclosing body sees the step's error and the step leaves nothing behind.
template <class F>
auto in_savepoint(SqliteConnection& c, int depth, F&& body) -> decltype(body()) {
    const std::string name = "kestro_sp_" + std::to_string(depth);
    if (Status s = c.execute_batch("SAVEPOINT " + name); !s) return std::unexpected(std::move(s).error());
    auto result = body();
    if (!result) {
        Status back = c.execute_batch("ROLLBACK TO " + name + "; RELEASE " + name);
        if (!back && c.in_transaction()) return std::unexpected(std::move(back).error());
        return result;
    }
    if (Status s = c.execute_batch("RELEASE " + name); !s) return std::unexpected(std::move(s).error());
    return result;
}

// The queue of a store's writers for its writer connection, first come first served, and which
// thread holds it (so that a writer asking again on the same thread is refused, not left waiting
// for itself).
struct WriterLine {
    WriteGate turn;
    std::atomic<std::thread::id> holder{};
};

// A turn on the store's writer connection: the line is held and the connection checked out until
// the lease goes (the connection back first, then the line moves on).
class WriterLease {
public:
    WriterLease(std::shared_ptr<WriterLine> line, Lease lease) : line_(std::move(line)), lease_(std::move(lease)) {}
    WriterLease(WriterLease&& other) noexcept
        : line_(std::move(other.line_)), lease_(std::exchange(other.lease_, std::nullopt)) {}
    WriterLease& operator=(WriterLease&&) = delete;
    WriterLease(const WriterLease&) = delete;
    WriterLease& operator=(const WriterLease&) = delete;
    ~WriterLease() {
        if (lease_) (*lease_)->set_write_deadline(std::nullopt);
        lease_.reset();
        if (line_) {
            line_->holder.store(std::thread::id{});
            line_->turn.release();
        }
    }

    SqliteConnection& operator*() { return **lease_; }
    SqliteConnection* operator->() { return &**lease_; }

private:
    std::shared_ptr<WriterLine> line_;  // empty once moved from
    std::optional<Lease> lease_;
};

// Writers whose transactions may share one commit. While a writer of this kind runs its own body,
// another one hands its body over instead of waiting in line; the first runs each handed body under a
// savepoint after its own and commits once for all. A commit writes every page the transaction
// dirtied, and two transactions that follow each other dirty many of the same pages (the jobs table
// and its indexes, the claims), so one commit writes them once.
struct WriteSharing {
    using Turn = SharedTurn<SqliteConnection>;  // its body runs under a savepoint
    std::mutex mutex;
    std::condition_variable finished;
    bool open = false;  // a leader is running its own body and takes the bodies handed in meanwhile
    std::thread::id leader;
    std::vector<Turn*> handed;

    // Closes the window and takes the bodies handed in.
    std::vector<Turn*> close();
    // Runs each handed body under its savepoint inside `c`'s open transaction; the answers, in order.
    static std::vector<bool> run_each(SqliteConnection& c, const std::vector<Turn*>& turns);
    // Fails the turns whose work the failed `error` lost, then wakes every caller.
    void finish(const std::vector<Turn*>& turns, const std::vector<bool>& kept, const QueueError* error);
};

// The take's head read (see first_group_candidates), per queue and namespace: after it missed (the
// table's smallest ids held by other jobs: waiting ones enqueued earlier, say), the next takes of that
// queue read the plain way, without paying for the head first, and try it again after a while.
class HeadReadHints {
public:
    static constexpr int kSkipAfterMiss = 16;
    // Whether this take tries the head read (counting one skipped take down when not).
    bool worth_trying(const std::string& queue, const std::optional<std::string>& ns);
    void missed(const std::string& queue, const std::optional<std::string>& ns);

private:
    static std::string key(const std::string& queue, const std::optional<std::string>& ns);
    std::mutex mutex_;
    std::unordered_map<std::string, int> skip_;  // takes left to read the plain way
};

class SqliteStorage {
public:
    // Opens the pool (all `max_size` connections, pragmas applied) and, with `auto_migrate`, applies
    // the missing migrations and archives finished jobs.
    static Result<std::shared_ptr<SqliteStorage>> open(const std::string& db_path, std::uint32_t max_size,
                                                       bool auto_migrate);
    // The same with pool settings of the caller's choosing (tests shorten the timeouts).
    static Result<std::shared_ptr<SqliteStorage>> open_with(const std::string& db_path, PoolOptions options,
                                                            bool auto_migrate);

    Result<Lease> checkout();
    // The connection every writing transaction of the store's operations runs on, one writer at a
    // time in the order they came. Writes of a store are serialised by its write gate anyway; keeping
    // them on one connection keeps that connection's page cache valid from one write to the next,
    // where writers taking turns on pooled connections would each find theirs stale and re-read it.
    // The writer connection is one of the pool's; a plain checkout borrows it only when every other
    // connection is out. The wait in line, at the gate and in SQLite share the busy timeout, and run
    // out with SQLite's busy error; a writer already holding the line on this thread is refused.
    Result<WriterLease> checkout_writer();
    // Runs `f(connection)` in a writing transaction on the writer connection, which may be shared with
    // other shared writes (see WriteSharing). Only for writers that hold no lock another thread's body
    // could need: a handed-over body runs on the leader's thread and its caller waits for it.
    template <class F>
    auto shared_write(F&& f) -> decltype(f(std::declval<SqliteConnection&>()));
    // The pool itself, for stores that keep their own tables in the same database file.
    const std::shared_ptr<Pool>& pool() const { return pool_; }
    HeadReadHints& head_read_hints() { return *head_read_hints_; }
    // Whether the file has idx_jobs_namespace_dequeue, which the takes then read through (as found at
    // open or at the last migrate).
    bool has_namespace_dequeue_index() const { return namespace_dequeue_index_.load(std::memory_order_relaxed); }
    // The statement that builds idx_jobs_namespace_dequeue (an open builds it only on an empty jobs table).
    static std::string namespace_dequeue_index_sql();

    // ---- frame -----------------------------------------------------------------------------------
    Result<MigrationReport> migrate();
    Result<bool> is_migrated();
    Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff_ms);
    // Whether `jobs` holds any ended job (only a file an earlier version wrote does): one row read.
    Result<bool> holds_ended_jobs();

    // ---- enqueue ---------------------------------------------------------------------------------
    Result<Job> enqueue(NewJob request);
    Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> requests);
    // Inside the caller's transaction: every prerequisite finished or gone.
    static Result<bool> dependencies_satisfied(SqliteConnection& c, const std::string& job_id);
    // Inside the caller's transaction: refuses a prerequisite that is missing, Dead, Cancelled,
    // archived other than Complete, or of another namespace.
    static Status check_dependency(SqliteConnection& c, const std::string& prerequisite, const Namespace& ns);
    static Status insert_job_with_dependencies(SqliteConnection& c, const Job& job,
                                               const std::vector<std::string>& depends_on);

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
    // The job's own namespace when the caller still holds the job; ExecutionClaimLost otherwise.
    static Result<std::optional<std::string>> claim_guard(SqliteConnection& c, const std::string& job_id,
                                                          const std::string& owner, std::int32_t attempt,
                                                          std::optional<std::int64_t> epoch, const Namespace& ns,
                                                          bool insert_when_missing);
    Status complete_job(const std::string& job_id, std::optional<Bytes> result, const EndingFence& fence,
                        const Namespace& ns);
    Result<std::vector<bool>> complete_batch(std::vector<BatchCompletion> completions, const Namespace& ns);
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
    // Inside the caller's transaction: the archived jobs and their dependency and replay rows, and with
    // `with_history` their errors, logs and metrics too. Returns the archive rows deleted.
    static Result<std::uint64_t> delete_archived_jobs(SqliteConnection& c, const std::vector<std::string>& ids,
                                                      bool with_history);

    // ---- maintenance sweeps ----------------------------------------------------------------------
    Result<std::uint64_t> expire_pending_jobs(std::int64_t now);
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
    SqliteStorage(std::shared_ptr<Pool> pool, std::unique_ptr<Checkpointer> checkpointer)
        : pool_(std::move(pool)), checkpointer_(std::move(checkpointer)) {}

    std::shared_ptr<Pool> pool_;
    std::shared_ptr<WriterLine> writer_line_ = std::make_shared<WriterLine>();
    std::shared_ptr<WriteSharing> sharing_ = std::make_shared<WriteSharing>();
    std::unique_ptr<Checkpointer> checkpointer_;
    std::unique_ptr<HeadReadHints> head_read_hints_ = std::make_unique<HeadReadHints>();
    std::atomic<bool> namespace_dequeue_index_{false};

    Status find_namespace_dequeue_index();
    // Builds idx_jobs_namespace_dequeue where the jobs table is empty, and logs what it did.
    Status place_namespace_dequeue_index();
};

template <class F>
auto SqliteStorage::shared_write(F&& f) -> decltype(f(std::declval<SqliteConnection&>())) {
    using R = decltype(f(std::declval<SqliteConnection&>()));
    WriteSharing& sharing = *sharing_;
    {
        std::optional<R> out;
        auto turn = shared_turn<SqliteConnection>(f, out);
        std::unique_lock lock(sharing.mutex);
        if (sharing.open && sharing.leader != std::this_thread::get_id()) {
            sharing.handed.push_back(&turn);
            sharing.finished.wait(lock, [&] { return turn.done; });
            return std::move(*out);
        }
    }
    auto lease = checkout_writer();
    if (!lease) return std::unexpected(std::move(lease).error());
    SqliteConnection& c = **lease;
    if (c.in_transaction()) return fail(QueueError::Storage{"cannot start a transaction within a transaction"});
    if (Status begun = c.begin_immediate(); !begun) return std::unexpected(std::move(begun).error());
    {
        std::lock_guard lock(sharing.mutex);
        sharing.open = true;
        sharing.leader = std::this_thread::get_id();
    }
    // Whatever happens below, every handed body is answered before the leader leaves.
    std::vector<WriteSharing::Turn*> turns;
    bool closed = false;
    struct Answer {
        WriteSharing& sharing;
        std::vector<WriteSharing::Turn*>& turns;
        bool& closed;
        ~Answer() {
            if (!closed) turns = sharing.close();
            const QueueError lost = QueueError::Storage{"the shared write was abandoned"};
            sharing.finish(turns, std::vector<bool>(turns.size(), true), &lost);
        }
    } answer{sharing, turns, closed};
    auto result = f(c);
    turns = sharing.close();
    closed = true;
    if (!result) {
        if (Status rolled = c.rollback(); !rolled && c.in_transaction()) {
            sharing.finish(turns, std::vector<bool>(turns.size(), true), &rolled.error());
            turns.clear();
            return std::unexpected(std::move(rolled).error());
        }
        if (turns.empty()) return result;
        // The handed bodies get a transaction of their own.
        if (Status begun = c.begin_immediate(); !begun) {
            sharing.finish(turns, std::vector<bool>(turns.size(), true), &begun.error());
            turns.clear();
            return result;
        }
    }
    const std::vector<bool> kept = WriteSharing::run_each(c, turns);
    Status committed = c.commit();
    if (!committed && c.in_transaction()) (void)c.rollback();
    sharing.finish(turns, kept, committed ? nullptr : &committed.error());
    turns.clear();
    if (!committed && result) return std::unexpected(std::move(committed).error());
    return result;
}

}  // namespace kestro::sqlite
