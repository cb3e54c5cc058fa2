#pragma once
// The two message sets of the wire protocol. Each kind lists its header fields in the order the
// writer puts them after "type"; every kind that concerns one job ends with its dispatch lease.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/job.hpp"
#include "core/model/queue_error.hpp"
#include "core/protocol/header_fields.hpp"

namespace kestro::protocol {

namespace executor {

struct Hello {
    static constexpr std::string_view type = "hello";
    std::string executor_id, sdk, version;
    std::vector<std::string> tasks;
    std::uint32_t slots = 0;
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;
    std::optional<std::string> token;
    bool operator==(const Hello&) const = default;
    std::array<HeaderField, 8> fields() {
        return {required("executor_id", &executor_id), required("sdk", &sdk), required("version", &version),
                required("tasks", &tasks), required("slots", &slots), required("protocol_version", &protocol_version),
                HeaderField{"capabilities", &capabilities, false, true, false}, omittable("token", &token)};
    }
};

struct Heartbeat {
    static constexpr std::string_view type = "heartbeat";
    std::uint32_t free_slots = 0;
    bool operator==(const Heartbeat&) const = default;
    std::array<HeaderField, 1> fields() { return {required("free_slots", &free_slots)}; }
};

struct Progress {
    static constexpr std::string_view type = "progress";
    std::string job_id;
    std::int32_t progress = 0;
    std::optional<std::string> lease;
    bool operator==(const Progress&) const = default;
    std::array<HeaderField, 3> fields() {
        return {required("job_id", &job_id), required("progress", &progress), omittable("lease", &lease)};
    }
};

struct TaskLog {
    static constexpr std::string_view type = "task_log";
    std::string job_id, task_name, level, message;
    std::optional<std::uint64_t> extra_len;
    std::optional<std::string> lease;
    bool operator==(const TaskLog&) const = default;
    std::array<HeaderField, 6> fields() {
        return {required("job_id", &job_id),   required("task_name", &task_name), required("level", &level),
                required("message", &message), nullable("extra_len", &extra_len), omittable("lease", &lease)};
    }
};

struct Success {
    static constexpr std::string_view type = "success";
    std::string job_id;
    std::optional<std::uint64_t> result_len;  // absent: no result, which is not an empty one
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    std::optional<std::int64_t> finished_at;  // Unix ms at which the attempt ended; older children leave it out
    bool operator==(const Success&) const = default;
    std::array<HeaderField, 6> fields() {
        return {required("job_id", &job_id),         nullable("result_len", &result_len),
                required("task_name", &task_name),   required("wall_time_ns", &wall_time_ns),
                omittable("lease", &lease),          omittable("finished_at", &finished_at)};
    }
};

struct Failure {
    static constexpr std::string_view type = "failure";
    std::string job_id, error;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    bool should_retry = false;
    bool timed_out = false;
    std::optional<std::string> lease;
    std::optional<std::int64_t> finished_at;  // as in Success
    bool operator==(const Failure&) const = default;
    std::array<HeaderField, 10> fields() {
        return {required("job_id", &job_id),           required("error", &error),
                required("retry_count", &retry_count), required("max_retries", &max_retries),
                required("task_name", &task_name),     required("wall_time_ns", &wall_time_ns),
                required("should_retry", &should_retry), required("timed_out", &timed_out),
                omittable("lease", &lease),            omittable("finished_at", &finished_at)};
    }
};

struct Cancelled {
    static constexpr std::string_view type = "cancelled";
    std::string job_id, task_name;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    std::optional<std::int64_t> finished_at;  // as in Success
    bool operator==(const Cancelled&) const = default;
    std::array<HeaderField, 5> fields() {
        return {required("job_id", &job_id), required("task_name", &task_name),
                required("wall_time_ns", &wall_time_ns), omittable("lease", &lease),
                omittable("finished_at", &finished_at)};
    }
};

struct StepCommit {
    static constexpr std::string_view type = "step_commit";
    std::string job_id;
    std::int32_t seq = 0;
    std::string step_key;
    StepKind kind = StepKind::Run;
    std::optional<std::int64_t> wake_at;
    std::uint64_t payload_len = 0;
    std::optional<std::string> lease;
    bool operator==(const StepCommit&) const = default;
    std::array<HeaderField, 7> fields() {
        return {required("job_id", &job_id),   required("seq", &seq),
                required("step_key", &step_key), required("kind", &kind),
                omittable("wake_at", &wake_at), required("payload_len", &payload_len),
                omittable("lease", &lease)};
    }
};

struct Slept {
    static constexpr std::string_view type = "slept";
    std::string job_id, task_name;
    std::int64_t wake_at = 0;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    std::optional<std::int64_t> finished_at;  // as in Success
    bool operator==(const Slept&) const = default;
    std::array<HeaderField, 6> fields() {
        return {required("job_id", &job_id),           required("task_name", &task_name),
                required("wake_at", &wake_at),         required("wall_time_ns", &wall_time_ns),
                omittable("lease", &lease),            omittable("finished_at", &finished_at)};
    }
};

// A child's question before it starts a job whose frame came long after the job's start check: may it
// still start? Asked only about a job frame that carries checked_at.
struct StartQuery {
    static constexpr std::string_view type = "start_query";
    std::string job_id;
    std::optional<std::string> lease;
    bool operator==(const StartQuery&) const = default;
    std::array<HeaderField, 2> fields() { return {required("job_id", &job_id), omittable("lease", &lease)}; }
};

}  // namespace executor

using ExecutorMessage = std::variant<executor::Hello, executor::Heartbeat, executor::Progress, executor::TaskLog,
                                     executor::Success, executor::Failure, executor::Cancelled,
                                     executor::StepCommit, executor::Slept, executor::StartQuery>;

namespace scheduler {

struct HelloAck {
    static constexpr std::string_view type = "hello_ack";
    std::string scheduler_id;
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;
    bool operator==(const HelloAck&) const = default;
    std::array<HeaderField, 3> fields() {
        return {required("scheduler_id", &scheduler_id), required("protocol_version", &protocol_version),
                HeaderField{"capabilities", &capabilities, false, true, false}};
    }
};

struct Job {
    static constexpr std::string_view type = "job";
    std::string id, task_name;
    std::uint64_t payload_len = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string queue;
    std::int64_t timeout_ms = 0;
    std::optional<std::string> namespace_;
    std::vector<std::string> disabled_middleware;
    std::optional<std::string> metadata;
    std::optional<std::string> lease;
    // Unix ms of the start check the job passed before this frame was written; absent when the sender
    // made none. Last, so that an array form without it reads as before.
    std::optional<std::int64_t> checked_at;
    bool operator==(const Job&) const = default;
    std::array<HeaderField, 12> fields() {
        return {required("id", &id),
                required("task_name", &task_name),
                required("payload_len", &payload_len),
                required("retry_count", &retry_count),
                required("max_retries", &max_retries),
                required("queue", &queue),
                required("timeout_ms", &timeout_ms),
                nullable("namespace", &namespace_),
                HeaderField{"disabled_middleware", &disabled_middleware, false, true, false},
                nullable("metadata", &metadata, true),
                omittable("lease", &lease),
                omittable("checked_at", &checked_at)};
    }
};

struct JobSteps {
    static constexpr std::string_view type = "job_steps";
    std::string job_id;
    std::uint64_t payload_len = 0;
    bool operator==(const JobSteps&) const = default;
    std::array<HeaderField, 2> fields() { return {required("job_id", &job_id), required("payload_len", &payload_len)}; }
};

struct StepAck {
    static constexpr std::string_view type = "step_ack";
    std::string job_id;
    std::int32_t seq = 0;
    bool ok = false;
    bool already = false;
    std::optional<std::int64_t> wake_at;
    std::optional<std::string> error;
    std::optional<StepFailureKind> failure;
    bool operator==(const StepAck&) const = default;
    std::array<HeaderField, 7> fields() {
        return {required("job_id", &job_id),         required("seq", &seq),
                required("ok", &ok),                 HeaderField{"already", &already, false, true, false},
                omittable("wake_at", &wake_at),      omittable("error", &error),
                omittable("failure", &failure)};
    }
};

struct Cancel {
    static constexpr std::string_view type = "cancel";
    std::string job_id;
    bool operator==(const Cancel&) const = default;
    std::array<HeaderField, 1> fields() { return {required("job_id", &job_id)}; }
};

// The answer to a start_query: start the job, with the instant of the check that allows it, or drop it
// unanswered (another attempt holds it now, or its attempt ran out of time and the pool has reported it).
struct StartReply {
    static constexpr std::string_view type = "start_reply";
    std::string job_id;
    bool start = false;
    std::optional<std::int64_t> checked_at;
    bool operator==(const StartReply&) const = default;
    std::array<HeaderField, 3> fields() {
        return {required("job_id", &job_id), required("start", &start), omittable("checked_at", &checked_at)};
    }
};

struct Shutdown {
    static constexpr std::string_view type = "shutdown";
    bool operator==(const Shutdown&) const = default;
    std::array<HeaderField, 0> fields() { return {}; }
};

}  // namespace scheduler

using SchedulerMessage = std::variant<scheduler::HelloAck, scheduler::Job, scheduler::JobSteps, scheduler::StepAck,
                                      scheduler::Cancel, scheduler::Shutdown, scheduler::StartReply>;

// A decoded message with exactly the payload bytes its header declared.
struct ExecutorFrame {
    ExecutorMessage message;
    Bytes payload;
};
struct SchedulerFrame {
    SchedulerMessage message;
    Bytes payload;
};

// The payload length a message declares (0 for kinds that carry none; an absent length is 0).
std::uint64_t frame_payload_len(const ExecutorMessage& message);
std::uint64_t frame_payload_len(const SchedulerMessage& message);

std::string_view message_type(const ExecutorMessage& message);
std::string_view message_type(const SchedulerMessage& message);

// Header decoding. Errors are QueueError::Json: faults of the JSON text and of the "type" member
// carry a line and column, faults of the fields carry none.
Result<ExecutorMessage> decode_executor_message(std::string_view header);
Result<SchedulerMessage> decode_scheduler_message(std::string_view header);

// The decode error's text as the "malformed frame header: {}" of a frame reader shows it.
std::string decode_error_text(const QueueError& error);

// One compact JSON object, "type" first, then the kind's fields; no line feed.
std::string encode_header(const ExecutorMessage& message);
std::string encode_header(const SchedulerMessage& message);

// The job a job frame dispatches: Running, priority 0, times 0; nothing for any other kind.
struct DispatchedJob {
    kestro::Job job;
    std::vector<std::string> disabled_middleware;
    std::optional<std::string> lease;
};
std::optional<DispatchedJob> job_from_frame(SchedulerMessage message, Bytes payload);

}  // namespace kestro::protocol
