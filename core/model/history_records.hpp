#pragma once
// The append-only records of what happened to jobs: task metrics, replays, recorded failures and task
// log lines. The SQL stores keep them as rows, the Redis stores as JSON documents.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/bytes.hpp"
#include "core/model/queue_error.hpp"
#include "core/util/json_fields.hpp"

namespace kestro {

// Every record here has the same JSON interface: to_json (compact, keys in field order, absent as
// null), from_json (keys in any order, unknown skipped, duplicates refused, required keys checked) and
// field_index (the key's position, or the field count for a key the reader skips).
#define KESTRO_RECORD_JSON(Record, N)                          \
    bool operator==(const Record&) const = default;            \
    Result<std::string> to_json() const;                       \
    Result<void> to_json(std::string& out) const;              \
    static Result<Record> from_json(std::string_view text);    \
    static std::size_t field_index(std::string_view name);     \
    std::array<json::Field, N> json_fields()

// One measured task execution.
struct MetricEntry {
    std::string id;
    std::string task_name;
    std::string job_id;
    std::int64_t wall_time_ns = 0;
    std::int64_t memory_bytes = 0;
    bool succeeded = false;
    std::int64_t recorded_at = 0;
    std::optional<std::string> namespace_;

    KESTRO_RECORD_JSON(MetricEntry, 8);
};

// One replay of a job, with both outcomes side by side.
struct ReplayHistoryEntry {
    std::string id;
    std::string original_job_id;
    std::string replay_job_id;
    std::int64_t replayed_at = 0;
    std::optional<Bytes> original_result;
    std::optional<Bytes> replay_result;
    std::optional<std::string> original_error;
    std::optional<std::string> replay_error;

    KESTRO_RECORD_JSON(ReplayHistoryEntry, 8);
};

// One recorded failure of one attempt. All five keys are required; error is never null.
struct JobError {
    std::string id;
    std::string job_id;
    std::int32_t attempt = 0;
    std::string error;
    std::int64_t failed_at = 0;

    KESTRO_RECORD_JSON(JobError, 5);
};

// One log line written by a task.
struct LogEntry {
    std::string id;
    std::string job_id;
    std::string task_name;
    std::string level;
    std::string message;
    std::optional<std::string> extra;
    std::int64_t logged_at = 0;
    std::optional<std::string> namespace_;

    KESTRO_RECORD_JSON(LogEntry, 8);
};

// One periodic task. Periodic tasks carry no namespace.
struct PeriodicEntry {
    std::string name;
    std::string task_name;
    std::string cron_expr;
    std::optional<Bytes> args;  // the payload of the jobs it enqueues
    std::optional<Bytes> kwargs;
    std::string queue;
    bool enabled = false;
    std::optional<std::int64_t> last_run;
    std::int64_t next_run = 0;
    std::optional<std::string> timezone;  // IANA zone name; absent means UTC

    KESTRO_RECORD_JSON(PeriodicEntry, 10);
};

// The retention windows in milliseconds; an absent window removes nothing by age from its table.
struct RetentionConfig {
    std::optional<std::int64_t> archived_jobs_ttl_ms;
    std::optional<std::int64_t> dead_letter_ttl_ms;
    std::optional<std::int64_t> task_logs_ttl_ms;
    std::optional<std::int64_t> task_metrics_ttl_ms;
    std::optional<std::int64_t> job_errors_ttl_ms;

    KESTRO_RECORD_JSON(RetentionConfig, 5);
};

#undef KESTRO_RECORD_JSON

// A row of `distributed_locks`, which the PostgreSQL store reads by column name.
struct DistributedLockRow {
    std::string lock_name;
    std::string owner_id;
    std::int64_t acquired_at = 0;
    std::int64_t expires_at = 0;

    bool operator==(const DistributedLockRow&) const = default;
};

// A token bucket of `rate_limits`, which the PostgreSQL store reads by column name.
struct RateLimitRow {
    std::string key;
    double tokens = 0;
    double max_tokens = 0;
    double refill_rate = 0;  // tokens per second
    std::int64_t last_refill = 0;

    bool operator==(const RateLimitRow&) const = default;
};

}  // namespace kestro
