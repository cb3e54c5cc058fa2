/*
 * Supplies the JSON code of the history, periodic-task and retention records. A macro stamps out
 * the members that are alike for each record, all of them forwarding to the shared templates. What
 * differs is the field table, written out by hand for each type below. A record therefore needs
 * both a macro line and a table, matching its declaration in the header.
 */
#include "core/model/history_records.hpp"

#include "core/model/record_json.hpp"

namespace kestro {

// #Record turns the type name into text, so JobError is read with "struct JobError" as its
// expected form.
#define KESTRO_RECORD_JSON_IMPL(Record)                                                                 \
    Result<std::string> Record::to_json() const { return record_to_json(*this); }                       \
    Result<void> Record::to_json(std::string& out) const { return record_to_json(*this, out); }         \
    Result<Record> Record::from_json(std::string_view text) {                                           \
        return record_from_json<Record>(text, {.expecting = "struct " #Record});                        \
    }                                                                                                   \
    std::size_t Record::field_index(std::string_view name) { return record_field_index<Record>(name); }

// These lines sit at namespace scope because they expand to member definitions; a record declared
// with the header's macro but left out here fails at link time once its JSON members are used.
KESTRO_RECORD_JSON_IMPL(MetricEntry)
KESTRO_RECORD_JSON_IMPL(ReplayHistoryEntry)
KESTRO_RECORD_JSON_IMPL(JobError)
KESTRO_RECORD_JSON_IMPL(LogEntry)
KESTRO_RECORD_JSON_IMPL(PeriodicEntry)
KESTRO_RECORD_JSON_IMPL(RetentionConfig)

#undef KESTRO_RECORD_JSON_IMPL

std::array<json::Field, 8> MetricEntry::json_fields() {
    // Field order here is also key order in the output, and a key's position is its index: "id" is
    // 0 and "namespace" is 7.
    return {{
        {"id", true, &id},
        {"task_name", true, &task_name},
        {"job_id", true, &job_id},
        {"wall_time_ns", true, &wall_time_ns},
        {"memory_bytes", true, &memory_bytes},
        {"succeeded", true, &succeeded},
        {"recorded_at", true, &recorded_at},
        {"namespace", false, &namespace_},
    }};
}

// The four outcome keys may be absent, so a replay can be recorded with results, errors or neither
// on either side.
std::array<json::Field, 8> ReplayHistoryEntry::json_fields() {
    return {{
        {"id", true, &id},
        {"original_job_id", true, &original_job_id},
        {"replay_job_id", true, &replay_job_id},
        {"replayed_at", true, &replayed_at},
        {"original_result", false, &original_result},
        {"replay_result", false, &replay_result},
        {"original_error", false, &original_error},
        {"replay_error", false, &replay_error},
    }};
}

// No key may be missing, in line with the plain, non-optional members.
std::array<json::Field, 5> JobError::json_fields() {
    return {{
        {"id", true, &id},
        {"job_id", true, &job_id},
        {"attempt", true, &attempt},
        {"error", true, &error},
        {"failed_at", true, &failed_at},
    }};
}

std::array<json::Field, 8> LogEntry::json_fields() {
    return {{
        {"id", true, &id},
        {"job_id", true, &job_id},
        {"task_name", true, &task_name},
        {"level", true, &level},
        {"message", true, &message},
        {"extra", false, &extra},
        {"logged_at", true, &logged_at},
        {"namespace", false, &namespace_},
    }};
}

// enabled and next_run must be present, so a document that lacks either is refused instead of
// being read as a disabled task or one due at time 0.
std::array<json::Field, 10> PeriodicEntry::json_fields() {
    return {{
        {"name", true, &name},
        {"task_name", true, &task_name},
        {"cron_expr", true, &cron_expr},
        {"args", false, &args},
        {"kwargs", false, &kwargs},
        {"queue", true, &queue},
        {"enabled", true, &enabled},
        {"last_run", false, &last_run},
        {"next_run", true, &next_run},
        {"timezone", false, &timezone},
    }};
}

// With nothing required, "{}" is a valid configuration in which all windows are absent.
std::array<json::Field, 5> RetentionConfig::json_fields() {
    return {{
        {"archived_jobs_ttl_ms", false, &archived_jobs_ttl_ms},
        {"dead_letter_ttl_ms", false, &dead_letter_ttl_ms},
        {"task_logs_ttl_ms", false, &task_logs_ttl_ms},
        {"task_metrics_ttl_ms", false, &task_metrics_ttl_ms},
        {"job_errors_ttl_ms", false, &job_errors_ttl_ms},
    }};
}

}  // namespace kestro
