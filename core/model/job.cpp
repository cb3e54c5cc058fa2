#include "core/model/job.hpp"

#include <utility>

#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro {

Job Job::from_new(NewJob&& r) {
    Job j;
    j.id = uuid_v7();
    j.queue = std::move(r.queue);
    j.task_name = std::move(r.task_name);
    j.payload = std::move(r.payload);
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
    j.has_deps = !r.depends_on.empty();
    j.debounce_key = std::move(r.debounce_key);
    return j;
}

Job Job::from_new(const NewJob& r) {
    NewJob copy = r;
    copy.depends_on.clear();
    Job j = from_new(std::move(copy));
    j.has_deps = !r.depends_on.empty();
    return j;
}

}  // namespace kestro
