/*
 * Turns rows into ordered lists of column and value pairs for INSERT statements. Jobs, archived
 * jobs and dead letters take two stages: a factory lays views over a model object, then
 * insert_values copies what they point at into bound values. The model object must therefore stay
 * alive until insert_values has returned, and longer when a payload is lent. The other row types
 * go straight to insert_values. An empty optional stays empty throughout, which keeps an absent
 * value distinct from an empty string or zero.
 */
#include "core/storage/sql/fragments/insert_records.hpp"

#include "core/storage/sql/columns/circuit_breakers.hpp"
#include "core/storage/sql/columns/dashboard_settings.hpp"
#include "core/storage/sql/columns/distributed_locks.hpp"
#include "core/storage/sql/columns/execution_claims.hpp"
#include "core/storage/sql/columns/periodic_tasks.hpp"
#include "core/storage/sql/columns/queue_state.hpp"
#include "core/storage/sql/columns/rate_limits.hpp"
#include "core/storage/sql/columns/topic_deliveries.hpp"
#include "core/storage/sql/columns/topic_subscriptions.hpp"
#include "core/storage/sql/columns/workers.hpp"

namespace kestro::sql {

namespace {

// The result points into v's string, so v must outlive it; an empty string stays present as an
// empty view.
OptText view(const std::optional<std::string>& v) { return v ? OptText(*v) : std::nullopt; }

std::optional<Bind> opt_text(OptText v) {
    if (!v) return std::nullopt;
    return text(std::string(*v));
}
std::optional<Bind> opt_text(const std::optional<std::string>& v) { return v ? std::optional<Bind>(text(*v)) : std::nullopt; }
std::optional<Bind> opt_int8(std::optional<std::int64_t> v) { return v ? std::optional<Bind>(int8(*v)) : std::nullopt; }
std::optional<Bind> opt_int4(std::optional<std::int32_t> v) { return v ? std::optional<Bind>(int4(*v)) : std::nullopt; }
// Copies the span into a Blob of its own; an empty span gives an empty blob, not an absent value.
Bind bytes(std::span<const std::uint8_t> v) { return blob(Blob(v.begin(), v.end())); }
std::optional<Bind> opt_bytes(const std::optional<Blob>& v) { return v ? std::optional<Bind>(blob(*v)) : std::nullopt; }
std::optional<Bind> opt_bytes(const std::optional<std::span<const std::uint8_t>>& v) {
    return v ? std::optional<Bind>(bytes(*v)) : std::nullopt;
}
Bind txt(std::string_view v) { return text(std::string(v)); }

// The column lists of the job-centred tables are written bare, so a table and column name is all an
// insert needs of them.
constexpr std::string_view kJobsTable = "jobs";
constexpr std::string_view kArchived = "archived_jobs";
constexpr std::string_view kDead = "dead_letter";
constexpr std::string_view kJobErrors = "job_errors";
constexpr std::string_view kMetrics = "task_metrics";
constexpr std::string_view kLogs = "task_logs";
constexpr std::string_view kReplay = "replay_history";
constexpr std::string_view kDeps = "job_dependencies";

}  // namespace

// The text fields and the payload borrow from job or from the two view arguments, so a row built
// from a temporary Job dangles once that expression ends. payload_lent stays false: a caller that
// can keep the payload alive turns it on afterwards.
NewJobRow NewJobRow::from_job(const Job& job, OptText topic, OptText subscription_name) {
    NewJobRow r;
    r.id = job.id;
    r.queue = job.queue;
    r.task_name = job.task_name;
    r.payload = job.payload;
    // The status is stored as its number, so renumbering the status values would change the
    // meaning of rows already written.
    r.status = static_cast<std::int32_t>(job.status);
    r.priority = job.priority;
    r.created_at = job.created_at;
    r.scheduled_at = job.scheduled_at;
    r.retry_count = job.retry_count;
    r.max_retries = job.max_retries;
    r.timeout_ms = job.timeout_ms;
    r.unique_key = view(job.unique_key);
    r.metadata = view(job.metadata);
    r.notes = view(job.notes);
    r.cancel_requested = 0;
    r.expires_at = job.expires_at;
    r.result_ttl_ms = job.result_ttl_ms;
    r.namespace_ = view(job.namespace_);
    r.has_deps = job.has_deps;
    r.topic = topic;
    r.subscription_name = subscription_name;
    r.debounce_key = view(job.debounce_key);
    return r;
}

// Fields are assigned one by one, so a field forgotten here still compiles and silently writes its
// default or is left out.
ArchivedJobRow ArchivedJobRow::from_job(const Job& job) {
    ArchivedJobRow r;
    r.id = job.id;
    r.queue = job.queue;
    r.task_name = job.task_name;
    r.payload = job.payload;
    r.status = static_cast<std::int32_t>(job.status);
    r.priority = job.priority;
    r.created_at = job.created_at;
    r.scheduled_at = job.scheduled_at;
    r.started_at = job.started_at;
    r.completed_at = job.completed_at;
    r.retry_count = job.retry_count;
    r.max_retries = job.max_retries;
    // The test keeps an absent result from being dereferenced; a present but empty result is still
    // archived as an empty blob.
    if (job.result) r.result = std::span<const std::uint8_t>(*job.result);
    r.error = view(job.error);
    r.timeout_ms = job.timeout_ms;
    r.unique_key = view(job.unique_key);
    r.progress = job.progress;
    r.metadata = view(job.metadata);
    r.notes = view(job.notes);
    r.cancel_requested = job.cancel_requested ? 1 : 0;
    r.expires_at = job.expires_at;
    r.result_ttl_ms = job.result_ttl_ms;
    r.namespace_ = view(job.namespace_);
    return r;
}

// The entry carries two counters: retry_count is only copied along, while dlq_retry_count is the
// one dead_letter_retry_budget_left compares with its ceiling. Swapping them would end automatic
// retries too early or too late. The entry must outlive the row.
DeadLetterRow DeadLetterRow::from_entry(const DeadJobEntry& e, OptText topic, OptText subscription_name) {
    DeadLetterRow r;
    r.id = e.id;
    r.original_job_id = e.original_job_id;
    r.queue = e.queue;
    r.task_name = e.task_name;
    r.payload = e.payload;
    r.error = view(e.error);
    r.retry_count = e.retry_count;
    r.failed_at = e.failed_at;
    r.metadata = view(e.metadata);
    r.notes = view(e.notes);
    r.priority = e.priority;
    r.max_retries = e.max_retries;
    r.timeout_ms = e.timeout_ms;
    r.result_ttl_ms = e.result_ttl_ms;
    r.namespace_ = view(e.namespace_);
    r.dlq_retry_count = e.dlq_retry_count;
    r.topic = topic;
    r.subscription_name = subscription_name;
    r.shed = e.shed;
    r.origin_job_id = view(e.origin_job_id);
    r.job_metadata = view(e.job_metadata);
    return r;
}

// The payload has two paths: bytes copies it by default, while lent_blob, chosen by payload_lent,
// refers to the caller's memory. The text fields are copied either way. A new column needs its
// field, its assignment in from_job and its pair here, in insert column order.
InsertRecord insert_values(const NewJobRow& r) {
    const auto c = [](std::string_view name) { return Column{kJobsTable, name}; };
    return {
        {c("id"), txt(r.id)},
        {c("queue"), txt(r.queue)},
        {c("task_name"), txt(r.task_name)},
        {c("payload"), r.payload_lent ? lent_blob(r.payload) : bytes(r.payload)},
        {c("status"), int4(r.status)},
        {c("priority"), int4(r.priority)},
        {c("created_at"), int8(r.created_at)},
        {c("scheduled_at"), int8(r.scheduled_at)},
        {c("retry_count"), int4(r.retry_count)},
        {c("max_retries"), int4(r.max_retries)},
        {c("timeout_ms"), int8(r.timeout_ms)},
        {c("unique_key"), opt_text(r.unique_key)},
        {c("metadata"), opt_text(r.metadata)},
        {c("notes"), opt_text(r.notes)},
        {c("cancel_requested"), int4(r.cancel_requested)},
        {c("expires_at"), opt_int8(r.expires_at)},
        {c("result_ttl_ms"), opt_int8(r.result_ttl_ms)},
        {c("namespace"), opt_text(r.namespace_)},
        {c("has_deps"), boolean(r.has_deps)},
        {c("topic"), opt_text(r.topic)},
        {c("subscription_name"), opt_text(r.subscription_name)},
        {c("debounce_key"), opt_text(r.debounce_key)},
    };
}

// Payload and result are copied in every case, as this row has no lending switch, so the job may
// go away once the record is built.
InsertRecord insert_values(const ArchivedJobRow& r) {
    const auto c = [](std::string_view name) { return Column{kArchived, name}; };
    return {
        {c("id"), txt(r.id)},
        {c("queue"), txt(r.queue)},
        {c("task_name"), txt(r.task_name)},
        {c("payload"), bytes(r.payload)},
        {c("status"), int4(r.status)},
        {c("priority"), int4(r.priority)},
        {c("created_at"), int8(r.created_at)},
        {c("scheduled_at"), int8(r.scheduled_at)},
        {c("started_at"), opt_int8(r.started_at)},
        {c("completed_at"), opt_int8(r.completed_at)},
        {c("retry_count"), int4(r.retry_count)},
        {c("max_retries"), int4(r.max_retries)},
        {c("result"), opt_bytes(r.result)},
        {c("error"), opt_text(r.error)},
        {c("timeout_ms"), int8(r.timeout_ms)},
        {c("unique_key"), opt_text(r.unique_key)},
        {c("progress"), opt_int4(r.progress)},
        {c("metadata"), opt_text(r.metadata)},
        {c("notes"), opt_text(r.notes)},
        {c("cancel_requested"), int4(r.cancel_requested)},
        {c("expires_at"), opt_int8(r.expires_at)},
        {c("result_ttl_ms"), opt_int8(r.result_ttl_ms)},
        {c("namespace"), opt_text(r.namespace_)},
    };
}

// The filters in dead_letter.cpp read several of these columns. shed and dlq_retry_count are
// written even when false or 0, so a fresh entry does not rely on column defaults to be matched.
InsertRecord insert_values(const DeadLetterRow& r) {
    const auto c = [](std::string_view name) { return Column{kDead, name}; };
    return {
        {c("id"), txt(r.id)},
        {c("original_job_id"), txt(r.original_job_id)},
        {c("queue"), txt(r.queue)},
        {c("task_name"), txt(r.task_name)},
        {c("payload"), bytes(r.payload)},
        {c("error"), opt_text(r.error)},
        {c("retry_count"), int4(r.retry_count)},
        {c("failed_at"), int8(r.failed_at)},
        {c("metadata"), opt_text(r.metadata)},
        {c("notes"), opt_text(r.notes)},
        {c("priority"), int4(r.priority)},
        {c("max_retries"), int4(r.max_retries)},
        {c("timeout_ms"), int8(r.timeout_ms)},
        {c("result_ttl_ms"), opt_int8(r.result_ttl_ms)},
        {c("namespace"), opt_text(r.namespace_)},
        {c("dlq_retry_count"), int4(r.dlq_retry_count)},
        {c("topic"), opt_text(r.topic)},
        {c("subscription_name"), opt_text(r.subscription_name)},
        {c("shed"), boolean(r.shed)},
        {c("origin_job_id"), opt_text(r.origin_job_id)},
        {c("job_metadata"), opt_text(r.job_metadata)},
    };
}

// Identity, heartbeat, queues, status and threads are written every time; the other columns appear
// only when the worker supplied a value. The row is const, so its strings are copied and it can be
// used again.
InsertRecord insert_values(const WorkerRow& r) {
    namespace w = workers;
    return {
        {w::worker_id, text(r.worker_id)},
        {w::last_heartbeat, int8(r.last_heartbeat)},
        {w::queues, text(r.queues)},
        {w::status, text(r.status)},
        {w::tags, opt_text(r.tags)},
        {w::resources, opt_text(r.resources)},
        {w::resource_health, opt_text(r.resource_health)},
        {w::threads, int4(r.threads)},
        {w::started_at, opt_int8(r.started_at)},
        {w::hostname, opt_text(r.hostname)},
        {w::pid, opt_int4(r.pid)},
        {w::pool_type, opt_text(r.pool_type)},
        {w::sdk, opt_text(r.sdk)},
        {w::sdk_version, opt_text(r.sdk_version)},
        {w::registry_fingerprint, opt_text(r.registry_fingerprint)},
    };
}

// priority, max_retries and timeout_ms are optional here, though a job row always writes them.
// Zero counts as a value: a max_retries of 0 is written, while an empty one is left out.
InsertRecord insert_values(const NewSubscriptionRow& r) {
    namespace s = topic_subscriptions;
    return {
        {s::topic, text(r.topic)},
        {s::subscription_name, text(r.subscription_name)},
        {s::task_name, text(r.task_name)},
        {s::queue, text(r.queue)},
        {s::active, boolean(r.active)},
        {s::durable, boolean(r.durable)},
        {s::owner_worker_id, opt_text(r.owner_worker_id)},
        {s::created_at, int8(r.created_at)},
        {s::priority, opt_int4(r.priority)},
        {s::max_retries, opt_int4(r.max_retries)},
        {s::timeout_ms, opt_int8(r.timeout_ms)},
        {s::mode, text(r.mode)},
    };
}

// Counters are written even at zero. The three timestamps differ: an empty one adds no value, so
// it cannot be mistaken for an event at time 0.
InsertRecord insert_values(const CircuitBreakerState& r) {
    namespace b = circuit_breakers;
    return {
        {b::task_name, text(r.task_name)},
        {b::state, int4(r.state)},
        {b::failure_count, int4(r.failure_count)},
        {b::last_failure_at, opt_int8(r.last_failure_at)},
        {b::opened_at, opt_int8(r.opened_at)},
        {b::half_open_at, opt_int8(r.half_open_at)},
        {b::threshold, int4(r.threshold)},
        {b::window_ms, int8(r.window_ms)},
        {b::cooldown_ms, int8(r.cooldown_ms)},
        {b::half_open_max_probes, int4(r.half_open_max_probes)},
        {b::half_open_success_rate, float8(r.half_open_success_rate)},
        {b::half_open_probe_count, int4(r.half_open_probe_count)},
        {b::half_open_success_count, int4(r.half_open_success_count)},
        {b::half_open_failure_count, int4(r.half_open_failure_count)},
    };
}

// job_errors_attempt_asc sorts by attempt and job_errors_failed_before compares failed_at, so both
// have to be set correctly by whoever fills the entry.
InsertRecord insert_values(const JobError& r) {
    const auto c = [](std::string_view name) { return Column{kJobErrors, name}; };
    return {
        {c("id"), text(r.id)},
        {c("job_id"), text(r.job_id)},
        {c("attempt"), int4(r.attempt)},
        {c("error"), text(r.error)},
        {c("failed_at"), int8(r.failed_at)},
    };
}

// wall_time_ns needs int8: in nanoseconds an int4 would overflow after about 2.1 seconds. For
// memory_bytes the same limit would be reached at 2 GiB.
InsertRecord insert_values(const MetricEntry& r) {
    const auto c = [](std::string_view name) { return Column{kMetrics, name}; };
    return {
        {c("id"), text(r.id)},
        {c("task_name"), text(r.task_name)},
        {c("job_id"), text(r.job_id)},
        {c("wall_time_ns"), int8(r.wall_time_ns)},
        {c("memory_bytes"), int8(r.memory_bytes)},
        {c("succeeded"), boolean(r.succeeded)},
        {c("recorded_at"), int8(r.recorded_at)},
        {c("namespace"), opt_text(r.namespace_)},
    };
}

InsertRecord insert_values(const LogEntry& r) {
    const auto c = [](std::string_view name) { return Column{kLogs, name}; };
    return {
        {c("id"), text(r.id)},
        {c("job_id"), text(r.job_id)},
        {c("task_name"), text(r.task_name)},
        {c("level"), text(r.level)},
        {c("message"), text(r.message)},
        {c("extra"), opt_text(r.extra)},
        {c("logged_at"), int8(r.logged_at)},
        {c("namespace"), opt_text(r.namespace_)},
    };
}

// Result and error are optional on each side independently, so a record may hold either, both or
// neither for the original and for the replay.
InsertRecord insert_values(const ReplayHistoryEntry& r) {
    const auto c = [](std::string_view name) { return Column{kReplay, name}; };
    return {
        {c("id"), text(r.id)},
        {c("original_job_id"), text(r.original_job_id)},
        {c("replay_job_id"), text(r.replay_job_id)},
        {c("replayed_at"), int8(r.replayed_at)},
        {c("original_result"), opt_bytes(r.original_result)},
        {c("replay_result"), opt_bytes(r.replay_result)},
        {c("original_error"), opt_text(r.original_error)},
        {c("replay_error"), opt_text(r.replay_error)},
    };
}

// One record is one edge, so a job that depends on three others needs three records, each with its
// own id.
InsertRecord insert_values(const JobDependencyRow& r) {
    const auto c = [](std::string_view name) { return Column{kDeps, name}; };
    return {
        {c("id"), txt(r.id)},
        {c("job_id"), txt(r.job_id)},
        {c("depends_on_job_id"), txt(r.depends_on_job_id)},
    };
}

// result_len is written as given, not measured from result. Whoever fills the row must set both
// together, because job_steps_result_bytes adds up the stored lengths without looking at the
// bytes.
InsertRecord insert_values(const JobStepRow& r) {
    namespace s = job_steps;
    return {
        {s::id, text(r.id)},
        {s::job_id, text(r.job_id)},
        {s::namespace_, opt_text(r.namespace_)},
        {s::step_key, text(r.step_key)},
        {s::seq, int4(r.seq)},
        {s::kind, text(r.kind)},
        {s::result, opt_bytes(r.result)},
        {s::result_len, int4(r.result_len)},
        {s::wake_at, opt_int8(r.wake_at)},
        {s::created_at, int8(r.created_at)},
    };
}

// execution_claims_job_worker_eq matches job_id and worker_id together, and
// execution_claims_claimed_before compares claimed_at, so these three are written every time.
InsertRecord insert_values(const ExecutionClaimRow& r) {
    namespace c = execution_claims;
    return {
        {c::job_id, txt(r.job_id)},
        {c::worker_id, txt(r.worker_id)},
        {c::claimed_at, int8(r.claimed_at)},
        {c::epoch, opt_int8(r.epoch)},
    };
}

// QueueStateRow starts with paused set to true, so a caller that resumes a queue has to set false
// itself. paused_at is written in both cases.
InsertRecord insert_values(const QueueStateRow& r) {
    namespace q = queue_state;
    return {
        {q::queue_name, txt(r.queue_name)},
        {q::paused, boolean(r.paused)},
        {q::paused_at, int8(r.paused_at)},
    };
}

// Balances are bound as float8, so 2.5 tokens is stored without rounding to a whole number. tokens
// is written as given, so any cap at max_tokens has to be applied before this point.
InsertRecord insert_values(const RateLimitRow& r) {
    namespace k = rate_limits;
    return {
        {k::key, text(r.key)},
        {k::tokens, float8(r.tokens)},
        {k::max_tokens, float8(r.max_tokens)},
        {k::refill_rate, float8(r.refill_rate)},
        {k::last_refill, int8(r.last_refill)},
    };
}

// enabled and next_run decide when the task is due: with next_run 5000, an enabled task becomes
// due once now reaches 5000. Empty args or kwargs optionals are left out, unlike an empty blob.
InsertRecord insert_values(const PeriodicEntry& r) {
    namespace p = periodic_tasks;
    return {
        {p::name, text(r.name)},
        {p::task_name, text(r.task_name)},
        {p::cron_expr, text(r.cron_expr)},
        {p::args, opt_bytes(r.args)},
        {p::kwargs, opt_bytes(r.kwargs)},
        {p::queue, text(r.queue)},
        {p::enabled, boolean(r.enabled)},
        {p::next_run, int8(r.next_run)},
        {p::timezone, opt_text(r.timezone)},
    };
}

// expires_at is a point in time, not a duration. A lock taken at 1000 with expiry 1500 is held
// through 1499 and counts as expired at 1500.
InsertRecord insert_values(const DistributedLockRow& r) {
    namespace l = distributed_locks;
    return {
        {l::lock_name, text(r.lock_name)},
        {l::owner_id, text(r.owner_id)},
        {l::acquired_at, int8(r.acquired_at)},
        {l::expires_at, int8(r.expires_at)},
    };
}

// All three values are written every time, so an empty setting is stored as an empty string;
// updated_at starts at 0 until the caller fills it.
InsertRecord insert_values(const SettingRow& r) {
    namespace d = dashboard_settings;
    return {
        {d::key, text(r.key)},
        {d::value, text(r.value)},
        {d::updated_at, int8(r.updated_at)},
    };
}

InsertRecord insert_values(const TopicRow& r) {
    return {
        {topics::name, text(r.name)},
        {topics::mode, text(r.mode)},
        {topics::retention_ms, opt_int8(r.retention_ms)},
        {topics::created_at, int8(r.created_at)},
    };
}

// There is no lending switch as for jobs: the payload is bound through blob, and empty metadata,
// notes or expires_at are left out.
InsertRecord insert_values(const TopicMessageRow& r) {
    namespace m = topic_messages;
    return {
        {m::id, text(r.id)},
        {m::topic, text(r.topic)},
        {m::payload, blob(r.payload)},
        {m::metadata, opt_text(r.metadata)},
        {m::notes, opt_text(r.notes)},
        {m::created_at, int8(r.created_at)},
        {m::expires_at, opt_int8(r.expires_at)},
    };
}

// A fresh TopicDeliveryRow already stands for an unacknowledged first attempt, since attempts
// starts at 1. The lease and delivery times start at 0, so the caller must set both.
InsertRecord insert_values(const TopicDeliveryRow& r) {
    namespace d = topic_deliveries;
    return {
        {d::topic, txt(r.topic)},
        {d::subscription_name, txt(r.subscription_name)},
        {d::message_id, txt(r.message_id)},
        {d::acked, boolean(r.acked)},
        {d::attempts, int4(r.attempts)},
        {d::lease_expires_at, int8(r.lease_expires_at)},
        {d::delivered_at, int8(r.delivered_at)},
    };
}

}  // namespace kestro::sql
