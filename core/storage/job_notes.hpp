#pragma once
// What the stores read out of a job's metadata and notes: the topic delivery it belongs to, the id
// its durable run began under, and how often it came back from the dead letters. Text that is not
// JSON, or JSON of another shape, only gives the defaults; nothing here fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/model/dead_job_entry.hpp"
#include "core/model/job.hpp"
#include "core/util/json_fields.hpp"

namespace kestro {

// (topic, subscription) when the notes are an object whose "topic" and "subscription" are both strings.
std::optional<std::pair<std::string, std::string>> subscription_from_notes(const std::optional<std::string>& notes);

// "__origin_job_id" of the metadata when it is a non-empty string, else the job's own id.
std::string origin_job_id(const Job& job);

// "__dlq_retry_count" of the metadata when it is an integer within the signed 64-bit range (its low
// 32 bits), else 0.
std::int32_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata);

// Writes "__origin_job_id": `origin` when given and not empty, else the non-empty string already
// there, else `fallback`.
void set_origin_job_id(json::Ordered& object, const std::optional<std::string>& origin, std::string_view fallback);

// The metadata of the job a dead letter is retried as: the job's own (kept aside when a marker replaced
// it), with the retry counted and the run's origin kept. Keys are written in ascending order.
std::string dlq_retried_metadata(const DeadJobEntry& entry);

}  // namespace kestro
