/*
 * Builds jobs from enqueue requests, works out attempt deadlines and maps a job to JSON. All three
 * ways of creating a job end in from_new_lent, which fills the fields; the from_new forms add a
 * payload copy or spare the caller's request. The deadline functions likewise share one
 * calculation, based on claim time and time limit.
 */
#include "core/model/job.hpp"

#include <utility>

#include "core/model/record_json.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro {

// A limit of zero or less means no deadline. A claim at 1000 with a limit of 500 gives 1500.
std::optional<std::int64_t> attempt_deadline(std::optional<std::int64_t> claimed_at, std::int64_t timeout_ms) {
    if (!claimed_at || timeout_ms <= 0) return std::nullopt;
    return saturating_add(*claimed_at, timeout_ms);
}

std::optional<std::int64_t> attempt_deadline(const Job& job) { return attempt_deadline(job.started_at, job.timeout_ms); }

// The deadline itself counts as past: with 1500, a now of 1499 is in time and 1500 is not. A job
// without a deadline is never past it.
bool attempt_past_deadline(const Job& job, std::int64_t now) {
    const auto deadline = attempt_deadline(job);
    return deadline && now >= *deadline;
}

// The saved span holds only a pointer and a length, so the lender's bytes must still be alive when
// they are copied into the job.
Job Job::from_new(NewJob&& r) {
    const auto lent = r.lent_payload;
    Job j = from_new_lent(std::move(r));
    if (lent) j.payload.assign(lent->begin(), lent->end());
    return j;
}

Job Job::from_new_lent(NewJob&& r) {
    Job j;
    j.id = uuid_v7();
    j.queue = std::move(r.queue);
    j.task_name = std::move(r.task_name);
    // When a span is lent, the request's own payload is ignored and the job's stays empty until
    // someone supplies the bytes.
    if (!r.lent_payload) j.payload = std::move(r.payload);
    j.status = JobStatus::Pending;
    j.priority = r.priority;
    j.created_at = now_ms();
    j.scheduled_at = r.scheduled_at;
    j.retry_count = 0;
    j.max_retries = r.max_retries;
    j.timeout_ms = r.timeout_ms;
    j.unique_key = std::move(r.unique_key);
    j.metadata = std::move(r.metadata);
    j.notes = std::move(r.notes);
    j.cancel_requested = false;
    j.expires_at = r.expires_at;
    j.result_ttl_ms = r.result_ttl_ms;
    j.namespace_ = std::move(r.namespace_);
    // The list is only tested, not moved, because the caller still needs it for the dependency
    // rows.
    j.has_deps = !r.depends_on.empty();
    j.debounce_key = std::move(r.debounce_key);
    return j;
}

// The status code doubles as an index into kJobStatusNames, so the names must stand in the order
// of the codes. Both lambdas capture this, so the table must not outlive the job.
std::array<json::Field, 25> Job::json_fields() {
    return {{
        {"id", true, &id},
        {"queue", true, &queue},
        {"task_name", true, &task_name},
        {"payload", true, &payload},
        {"status", true,
         json::EnumTarget{.names = kJobStatusNames,
                          .get = [this] { return static_cast<std::size_t>(job_status_code(status)); },
                          .set = [this](std::size_t i) { status = static_cast<JobStatus>(i); },
                          .name_forms_only = true}},
        {"priority", true, &priority},
        {"created_at", true, &created_at},
        {"scheduled_at", true, &scheduled_at},
        {"started_at", false, &started_at},
        {"completed_at", false, &completed_at},
        {"retry_count", true, &retry_count},
        {"max_retries", true, &max_retries},
        {"result", false, &result},
        {"error", false, &error},
        {"timeout_ms", true, &timeout_ms},
        {"unique_key", false, &unique_key},
        {"progress", false, &progress},
        {"metadata", false, &metadata},
        {"notes", false, &notes},
        {"cancel_requested", true, &cancel_requested},
        {"expires_at", false, &expires_at},
        {"result_ttl_ms", false, &result_ttl_ms},
        {"namespace", false, &namespace_},
        {"has_deps", false, &has_deps},
        {"debounce_key", false, &debounce_key},
    }};
}

Result<std::string> Job::to_json() const { return record_to_json(*this); }
Result<void> Job::to_json(std::string& out) const { return record_to_json(*this, out); }

Result<Job> Job::from_json(std::string_view text) {
    json::ReadOptions options;
    options.expecting = "struct Job";
    // Array input is matched by position, so reordering the field table would change the meaning
    // of stored arrays.
    options.accept_array = true;
    return record_from_json<Job>(text, options);
}

std::size_t Job::from_json_fields(std::string_view name) { return record_field_index<Job>(name); }

// Works on a copy to leave the caller's request intact. The copy's dependency list is emptied
// first, so has_deps comes back false and must be set again from the original.
Job Job::from_new(const NewJob& r) {
    NewJob copy = r;
    copy.depends_on.clear();
    Job j = from_new(std::move(copy));
    j.has_deps = !r.depends_on.empty();
    return j;
}

}  // namespace kestro
