/*
 * Gives a dead letter its JSON form: a table names the keys, says which must be present and points
 * at the members that hold them, and the shared record templates do the reading and writing.
 */
#include "core/model/dead_job_entry.hpp"

#include "core/model/record_json.hpp"

namespace kestro {

// The pointers are valid only while this entry stays in place. Neither dlq_retry_count nor shed is
// required, so a document without them reads as 0 and false. The key "namespace" differs from its
// member's name because the word is reserved in C++.
std::array<json::Field, 19> DeadJobEntry::json_fields() {
    return {{
        {"id", true, &id},
        {"original_job_id", true, &original_job_id},
        {"queue", true, &queue},
        {"task_name", true, &task_name},
        {"payload", true, &payload},
        {"error", false, &error},
        {"retry_count", true, &retry_count},
        {"failed_at", true, &failed_at},
        {"metadata", false, &metadata},
        {"notes", false, &notes},
        {"priority", true, &priority},
        {"max_retries", true, &max_retries},
        {"timeout_ms", true, &timeout_ms},
        {"result_ttl_ms", false, &result_ttl_ms},
        {"namespace", false, &namespace_},
        {"dlq_retry_count", false, &dlq_retry_count},
        {"shed", false, &shed},
        {"origin_job_id", false, &origin_job_id},
        {"job_metadata", false, &job_metadata},
    }};
}

Result<std::string> DeadJobEntry::to_json() const { return record_to_json(*this); }
Result<void> DeadJobEntry::to_json(std::string& out) const { return record_to_json(*this, out); }

Result<DeadJobEntry> DeadJobEntry::from_json(std::string_view text) {
    return record_from_json<DeadJobEntry>(text, {.expecting = "struct DeadJobEntry"});
}

std::size_t DeadJobEntry::field_index(std::string_view name) { return record_field_index<DeadJobEntry>(name); }

}  // namespace kestro
