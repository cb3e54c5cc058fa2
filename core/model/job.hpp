#pragma once
// The job record every store keeps, and the enqueue request it is built from.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/job_status.hpp"
#include "core/model/queue_error.hpp"
#include "core/util/json_fields.hpp"

namespace kestro {

// What a caller asks to enqueue. The caller has already filled the queue's defaults and worked out
// scheduled_at as an absolute time.
struct NewJob {
    std::string task_name;
    std::string queue;
    Bytes payload;
    // Set when the caller lends the payload's bytes instead of filling `payload` (then empty): they stay
    // alive and unchanged until the store call returns, and an enqueue writes them from there.
    std::optional<std::span<const std::uint8_t>> lent_payload;
    std::int32_t priority = 0;
    std::int32_t max_retries = 0;
    std::int64_t timeout_ms = 0;
    std::int64_t scheduled_at = 0;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> result_ttl_ms;
    std::optional<std::string> unique_key;
    std::optional<std::string> metadata;  // JSON text
    std::optional<std::string> notes;     // JSON text
    std::vector<std::string> depends_on;
    std::optional<std::string> namespace_;
    std::optional<std::string> debounce_key;
};

// 25 fields; their order is the key order of the JSON form and the column order of the job select lists.
// `namespace` is a keyword, so that field is spelled `namespace_` here; its JSON key is "namespace".
struct Job {
    std::string id;
    std::string queue;
    std::string task_name;
    Bytes payload;
    JobStatus status = JobStatus::Pending;
    std::int32_t priority = 0;
    std::int64_t created_at = 0;
    std::int64_t scheduled_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::optional<Bytes> result;
    std::optional<std::string> error;
    std::int64_t timeout_ms = 0;
    std::optional<std::string> unique_key;
    std::optional<std::int32_t> progress;
    std::optional<std::string> metadata;  // JSON text
    std::optional<std::string> notes;     // JSON text
    bool cancel_requested = false;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> result_ttl_ms;
    std::optional<std::string> namespace_;
    bool has_deps = false;
    std::optional<std::string> debounce_key;

    bool operator==(const Job&) const = default;

    // A fresh time-ordered UUID, status Pending, created_at now, retry_count 0, has_deps when the request
    // names dependencies. The request's texts and bytes are moved out; depends_on is left in it, since
    // the store writes the dependency rows from it after building the job.
    // A lent payload is copied into the job.
    static Job from_new(NewJob&& request);
    static Job from_new(const NewJob& request);
    // The same, but a lent payload is left where it lies: the job's payload stays empty, and its
    // writer takes the bytes from the request's lent_payload.
    static Job from_new_lent(NewJob&& request);

    // An independent copy (the record owns all its data, so this is a plain copy).
    Job clone() const { return *this; }

    // The stored form of the Redis store and of the dead-letter move: compact, all 25 keys in field
    // order, status by name, bytes as arrays of byte values, absent values as null. Fails only on
    // text that is not valid UTF-8.
    Result<std::string> to_json() const;
    Result<void> to_json(std::string& out) const;
    // Twelve keys are required (has_deps defaults to false, optional fields to absent); also reads
    // the 25 values as an array in field order. status is a name, or {"Name":null}.
    static Result<Job> from_json(std::string_view text);
    // The field's position 0..24 for a key of the JSON form, 25 for a key the reader skips.
    static std::size_t from_json_fields(std::string_view name);

    std::array<json::Field, 25> json_fields();
};

// The deadline of the job's current attempt in Unix ms: its claim time (started_at) plus its timeout_ms,
// far in the future rather than overflowing; none while it has no start or no positive time limit.
std::optional<std::int64_t> attempt_deadline(const Job& job);
// The same from a claim time (Unix ms) and a time limit.
std::optional<std::int64_t> attempt_deadline(std::optional<std::int64_t> claimed_at, std::int64_t timeout_ms);
// Whether the attempt has a deadline and `now` (Unix ms) is at or past it.
bool attempt_past_deadline(const Job& job, std::int64_t now);

}  // namespace kestro
