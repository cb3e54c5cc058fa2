#pragma once
// One dead letter: a job that ran out of retries, was shed or was moved by hand, as the stores keep it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/bytes.hpp"
#include "core/model/queue_error.hpp"
#include "core/util/json_fields.hpp"

namespace kestro {

struct DeadJobEntry {
    std::string id;
    std::string original_job_id;
    std::string queue;
    std::string task_name;
    Bytes payload;
    std::optional<std::string> error;
    std::int32_t retry_count = 0;
    std::int64_t failed_at = 0;
    std::optional<std::string> metadata;  // the marker when the move was given one, else the job's metadata
    std::optional<std::string> notes;
    std::int32_t priority = 0;
    std::int32_t max_retries = 0;
    std::int64_t timeout_ms = 0;
    std::optional<std::int64_t> result_ttl_ms;
    std::optional<std::string> namespace_;
    std::int32_t dlq_retry_count = 0;
    bool shed = false;
    std::optional<std::string> origin_job_id;
    std::optional<std::string> job_metadata;  // the job's own metadata when a marker took its place

    bool operator==(const DeadJobEntry&) const = default;

    Result<std::string> to_json() const;
    Result<void> to_json(std::string& out) const;
    static Result<DeadJobEntry> from_json(std::string_view text);
    // 0..18 for the keys of the JSON form, 19 for a key the reader skips.
    static std::size_t field_index(std::string_view name);

    std::array<json::Field, 19> json_fields();
};

}  // namespace kestro
