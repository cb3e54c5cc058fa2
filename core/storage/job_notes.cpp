/*
 * Reads and writes the few keys the queue keeps inside a job's metadata and notes. The readers go
 * through one tolerant parser and fall back to a default when the text or the key does not fit.
 * dead_letter_entry takes a job's retry count and origin from here, and dlq_retried_metadata later
 * writes both back into the metadata for the retry.
 */
#include "core/storage/job_notes.hpp"

#include <nlohmann/json.hpp>

namespace kestro {

namespace {

// With exceptions off, bad JSON comes back as a discarded value instead of throwing. Absent text,
// bad JSON and a non-object such as [1] all give nullopt, so callers need one fallback.
std::optional<json::Ordered> parse_object(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = json::Ordered::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> subscription_from_notes(const std::optional<std::string>& notes) {
    auto object = parse_object(notes);
    if (!object) return std::nullopt;
    auto topic = object->find("topic");
    auto subscription = object->find("subscription");
    if (topic == object->end() || subscription == object->end() || !topic->is_string() || !subscription->is_string())
        return std::nullopt;
    return std::make_pair(topic->get<std::string>(), subscription->get<std::string>());
}

std::string origin_job_id(const Job& job) {
    if (auto object = parse_object(job.metadata)) {
        auto it = object->find("__origin_job_id");
        if (it != object->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return job.id;
}

std::int32_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata) {
    auto object = parse_object(metadata);
    if (!object) return 0;
    auto it = object->find("__dlq_retry_count");
    if (it == object->end()) return 0;
    // Only negative integers get here; the cast through uint32_t keeps the low 32 bits, so -1
    // stays -1.
    if (it->is_number_integer() && !it->is_number_unsigned())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
    // nlohmann keeps non-negative integers as unsigned; only those within the signed range count.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
        // Low 32 bits again: 4294967297 gives 1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
    // A float such as 2.0 or a string such as "2" is not an integer to the parser and counts as 0.
    return 0;
}

void set_origin_job_id(json::Ordered& object, const std::optional<std::string>& origin, std::string_view fallback) {
    if (origin && !origin->empty()) {
        object["__origin_job_id"] = *origin;
        return;
    }
    // An empty string or a value of another type does not count as an origin and is overwritten.
    auto it = object.find("__origin_job_id");
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return;
    object["__origin_job_id"] = std::string(fallback);
}

std::string dlq_retried_metadata(const DeadJobEntry& entry) {
    // job_metadata is set only when a marker took the place of the job's metadata, so it goes
    // first; otherwise the marker would be read as the job's own.
    const auto& source = entry.job_metadata ? entry.job_metadata : entry.metadata;
    nlohmann::json object = nlohmann::json::object();
    if (source) {
        auto parsed = nlohmann::json::parse(*source, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) object = std::move(parsed);
    }
    // The count comes from the entry and replaces one in the text: 2 becomes 3. Widening before
    // the addition keeps 2147483647 + 1 from overflowing.
    object["__dlq_retry_count"] = static_cast<std::int64_t>(entry.dlq_retry_count) + 1;
    if (entry.origin_job_id && !entry.origin_job_id->empty()) {
        object["__origin_job_id"] = *entry.origin_job_id;
    } else {
        auto it = object.find("__origin_job_id");
        if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            object["__origin_job_id"] = entry.original_job_id;
    }
    return object.dump();
}

}  // namespace kestro
