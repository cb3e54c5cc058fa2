#pragma once
// The records the storage facade hands in and out beside the job model's own: counts, topic and
// subscription records, worker registry rows, retention figures; the durable step records are in
// step_records.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/circuit_breaker_state.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/job.hpp"
#include "core/storage/sql/schema/migration_report.hpp"
#include "core/storage/step_records.hpp"

namespace kestro {

// Job counts by status.
struct QueueStats {
    std::int64_t pending = 0;
    std::int64_t running = 0;
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    std::int64_t dead = 0;
    std::int64_t cancelled = 0;

    bool operator==(const QueueStats&) const = default;
};

// The debounce arguments of an enqueue; the key itself travels in NewJob::debounce_key.
struct DebounceOptions {
    std::int64_t window_ms = 0;
    std::int64_t max_wait_ms = 0;
    bool replace_payload = false;
    std::optional<std::int64_t> max_pending;  // cap on the queue's Pending jobs; absent is uncapped
};

// The dispatch an outcome belongs to. An ending given a fence writes only while the job is Running
// at `attempt` (its retry_count when it was dispatched) and, where `owner` is known, its execution
// claim is that owner's (and that epoch's, when both epochs are known); otherwise the outcome is stale.
struct EndingFence {
    std::int32_t attempt = 0;
    std::optional<std::string> owner;
    std::optional<std::int64_t> epoch;
};

// A taken job the scheduler will not start now: back to Pending at `scheduled_at`, while `fence` holds it.
struct JobHandBack {
    std::string job_id;
    std::int64_t scheduled_at = 0;
    EndingFence fence;
};

// Jobs a poll tick took, each with the epoch of the claim written for it (nothing where another
// claim already held the job). `claim_error` is set instead of the epochs when the store took the
// jobs but could not claim them.
struct ClaimedBatch {
    std::vector<Job> jobs;
    std::vector<std::optional<std::int64_t>> epochs;
    std::optional<QueueError> claim_error;
};

// One entry of a batch of successes.
struct BatchCompletion {
    std::string job_id;
    std::string task_name;
    std::optional<Bytes> result;
    std::int64_t wall_time_ns = 0;
    std::optional<EndingFence> fence;  // absent: any Running job is completed
};

// Breaker records by task name, nothing for a task read and found without one.
using BreakerReads = std::unordered_map<std::string, std::optional<CircuitBreakerState>>;

// What a batch completion stored, per entry as complete_batch answers it, and the breaker records of the
// entries' tasks where the store read them in the batch's own round trip (absent where it did not).
struct CompletedBatch {
    std::vector<bool> completed;
    std::optional<BreakerReads> breakers;
};

using DeadLetterRecord = DeadJobEntry;

// A stored distributed lock, expired or not.
using LockInfo = DistributedLockRow;

// Stored as "fanout" or "log"; exactly "log" reads back as Log.
enum class TopicMode : std::uint8_t { Fanout = 0, Log = 1 };
using SubscriptionMode = TopicMode;
std::string_view topic_mode_text(TopicMode mode);  // "fanout" / "log"
TopicMode topic_mode_from_text(std::string_view text);

struct DeclaredTopic {
    std::string name;
    TopicMode mode = TopicMode::Log;
    std::optional<std::int64_t> retention_ms;
    std::int64_t created_at = 0;

    bool operator==(const DeclaredTopic&) const = default;
};

// What register_subscription writes; the cursor of a new subscription starts absent.
struct NewSubscription {
    std::string topic;
    std::string subscription_name;
    std::string task_name;
    std::string queue;
    bool active = true;
    bool durable = true;
    std::optional<std::string> owner_worker_id;
    std::int64_t created_at = 0;
    std::optional<std::int32_t> priority;
    std::optional<std::int32_t> max_retries;
    std::optional<std::int64_t> timeout_ms;
    TopicMode mode = TopicMode::Fanout;
};

struct TopicSubscription {
    std::string topic;
    std::string subscription_name;
    std::string task_name;
    std::string queue;
    bool active = true;
    bool durable = true;
    std::optional<std::string> owner_worker_id;
    std::int64_t created_at = 0;
    std::optional<std::int32_t> priority;
    std::optional<std::int32_t> max_retries;
    std::optional<std::int64_t> timeout_ms;
    TopicMode mode = TopicMode::Fanout;
    std::optional<std::string> cursor;

    bool operator==(const TopicSubscription&) const = default;
};

// One message of a log topic; ids sort in publish order.
struct TopicMessage {
    std::string id;
    std::string topic;
    Bytes payload;
    std::optional<std::string> metadata;
    std::optional<std::string> notes;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> expires_at;

    bool operator==(const TopicMessage&) const = default;
};

// Progress of one log-mode subscription.
struct TopicLogStats {
    std::string topic;
    std::string subscription;
    std::optional<std::string> cursor;
    std::int64_t lag = 0;
    std::optional<std::int64_t> oldest_unacked_age_ms;

    bool operator==(const TopicLogStats&) const = default;
};

// Delivery jobs and dead letters of one subscription.
struct SubscriptionBacklog {
    std::string topic;
    std::string subscription;
    std::string task_name;
    std::string queue;
    bool active = true;
    bool durable = true;
    std::int64_t pending = 0;
    std::int64_t running = 0;
    std::int64_t dead = 0;
    std::optional<std::int64_t> oldest_pending_age_ms;

    bool operator==(const SubscriptionBacklog&) const = default;
};
using TopicBacklogStats = SubscriptionBacklog;

// What a worker tells the registry about itself when it starts.
struct WorkerRegistration {
    std::string worker_id;
    std::string queues;
    std::optional<std::string> tags;
    std::optional<std::string> resources;
    std::optional<std::string> resource_health;
    std::int32_t threads = 0;
    std::optional<std::string> hostname;
    std::optional<std::int32_t> pid;
    std::optional<std::string> pool_type;
    std::optional<std::string> sdk;
    std::optional<std::string> sdk_version;
    std::optional<std::string> registry_fingerprint;
};

// One registry entry as stored.
struct WorkerRecord {
    std::string worker_id;
    std::int64_t last_heartbeat = 0;
    std::string queues;
    std::string status;  // "active" or "draining"
    std::optional<std::string> tags;
    std::optional<std::string> resources;
    std::optional<std::string> resource_health;
    std::int32_t threads = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::string> hostname;
    std::optional<std::int32_t> pid;
    std::optional<std::string> pool_type;
    std::optional<std::string> sdk;
    std::optional<std::string> sdk_version;
    std::optional<std::string> registry_fingerprint;

    bool operator==(const WorkerRecord&) const = default;
};

// Which registration a registry row is: the process that wrote it (host and pid) and when. A process
// stamps and removes only its own registration, never one another process made under the same id since.
struct WorkerIdentity {
    std::string worker_id;
    std::optional<std::string> hostname;
    std::optional<std::int32_t> pid;
    std::optional<std::int64_t> started_at;

    bool operator==(const WorkerIdentity&) const = default;
};

inline WorkerIdentity identity_of(const WorkerRegistration& w, std::int64_t started_at) {
    return WorkerIdentity{w.worker_id, w.hostname, w.pid, started_at};
}

// Whether `row` is the registration `who`.
inline bool is_registration(const WorkerRecord& row, const WorkerIdentity& who) {
    return row.worker_id == who.worker_id && row.hostname == who.hostname && row.pid == who.pid &&
           row.started_at == who.started_at;
}

// What a registration's stamp found: its own row stamped, no row under its id, or the row of another
// registration (`holder`), which it left alone.
struct RegistrationStamp {
    bool stamped = false;
    std::optional<WorkerRecord> holder;
};

// Five optional cutoffs of a retention dry run (absent: the window is off).
struct RetentionCutoffs {
    std::optional<std::int64_t> archived_jobs;
    std::optional<std::int64_t> dead_letter;
    std::optional<std::int64_t> task_logs;
    std::optional<std::int64_t> task_metrics;
    std::optional<std::int64_t> job_errors;
};

// What the retention purges would delete with those cutoffs now.
struct RetentionCounts {
    std::int64_t archived_jobs = 0;
    std::int64_t dead_letter = 0;
    std::int64_t task_logs = 0;
    std::int64_t task_metrics = 0;
    std::int64_t job_errors = 0;

    bool operator==(const RetentionCounts&) const = default;
};

// A unique enqueue's answer: the job holding the key, and whether it was there before.
struct UniqueEnqueue {
    Job job;
    bool existing = false;
};

// A Running job whose claim names an owner that is no longer alive.
struct OrphanedJob {
    Job job;
    std::string owner;
};

// A Running job past its deadline, with the owner and epoch of the claim that holds it (no owner when
// it holds none).
struct TimedOutJob {
    Job job;
    std::optional<std::string> owner;
    std::optional<std::int64_t> epoch;
};

// A Running job and the epoch of the claim that holds it.
struct HeldJob {
    Job job;
    std::optional<std::int64_t> epoch;
};

// One change of a breaker record (Storage::update_circuit_breaker): gets the stored record, absent
// when there is none, and returns true when it changed or created it.
using BreakerChange = std::function<bool(std::optional<CircuitBreakerState>&)>;

}  // namespace kestro
