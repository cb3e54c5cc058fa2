// PyJob: fields, repr and the conversion from the stored job record.
#include "python/py_job.hpp"

#include <array>

#include <fmt/format.h>

#include "python/registry.hpp"

namespace kestro::py {

// The text is looked up by position, with the number from job_status_code as the index. The
// returned view points at string literals, so it stays valid after the call.
std::string_view job_status_text(JobStatus status) {
    // The order is the contract: entry n must be the text of status code n, so code 0 reads
    // "pending" and code 2 "complete". A new status needs its entry here at the same position, and
    // the array size raised with it.
    static constexpr std::array<std::string_view, 6> kTexts = {"pending", "running",   "complete",
                                                               "failed",  "dead",      "cancelled"};
    return kTexts[static_cast<std::size_t>(job_status_code(status))];
}

// Consumes the record: strings and byte buffers are moved out, numbers are copied, so the caller
// must not read `job` afterwards. payload_object is not filled here.
PyJob PyJob::from_job(Job&& job) {
    PyJob out;
    out.id = std::move(job.id);
    out.queue = std::move(job.queue);
    out.task_name = std::move(job.task_name);
    out.priority = job.priority;
    out.retry_count = job.retry_count;
    out.max_retries = job.max_retries;
    out.created_at = job.created_at;
    out.scheduled_at = job.scheduled_at;
    out.started_at = job.started_at;
    out.completed_at = job.completed_at;
    out.error = std::move(job.error);
    out.timeout_ms = job.timeout_ms;
    out.unique_key = std::move(job.unique_key);
    out.progress = job.progress;
    out.metadata = std::move(job.metadata);
    out.notes = std::move(job.notes);
    out.namespace_ = std::move(job.namespace_);
    // Kept as the enum; the text is made when Python reads `status` or the repr.
    out.status = job.status;
    out.payload = std::move(job.payload);
    out.result = std::move(job.result);
    return out;
}

pyb::object PyJob::new_py_object(PyJob&& job) { return pyb::cast(std::move(job)); }

// Keeps the order of `jobs` and gives an empty list for an empty vector. The vector's elements are
// left moved-from.
pyb::list py_job_list(std::vector<Job>&& jobs) {
    pyb::list out;
    // `job` is an lvalue even though the vector came as an rvalue, so each element needs its own
    // std::move to reach from_job.
    for (Job& job : jobs) out.append(PyJob::new_py_object(PyJob::from_job(std::move(job))));
    return out;
}

namespace {

// The getters return by value from the stored record, so Python sees the job as it was when
// converted, not later changes in storage.
pyb::object add_job_class(pyb::module_& module) {
    auto cls = make_class<PyJob>(module, "PyJob", "Python-visible handle to a queued job.", ModuleName::Builtins);
    def_readonly(cls, "id", "", [](const PyJob& j) { return j.id; });
    def_readonly(cls, "queue", "", [](const PyJob& j) { return j.queue; });
    def_readonly(cls, "task_name", "", [](const PyJob& j) { return j.task_name; });
    def_readonly(cls, "priority", "", [](const PyJob& j) { return j.priority; });
    def_readonly(cls, "retry_count", "", [](const PyJob& j) { return j.retry_count; });
    def_readonly(cls, "max_retries", "", [](const PyJob& j) { return j.max_retries; });
    def_readonly(cls, "created_at", "", [](const PyJob& j) { return j.created_at; });
    def_readonly(cls, "scheduled_at", "", [](const PyJob& j) { return j.scheduled_at; });
    def_readonly(cls, "started_at", "", [](const PyJob& j) { return j.started_at; });
    def_readonly(cls, "completed_at", "", [](const PyJob& j) { return j.completed_at; });
    def_readonly(cls, "error", "", [](const PyJob& j) { return j.error; });
    def_readonly(cls, "timeout_ms", "", [](const PyJob& j) { return j.timeout_ms; });
    def_readonly(cls, "unique_key", "", [](const PyJob& j) { return j.unique_key; });
    def_readonly(cls, "progress", "", [](const PyJob& j) { return j.progress; });
    def_readonly(cls, "metadata", "", [](const PyJob& j) { return j.metadata; });
    def_readonly(cls, "notes",
                 "Pre-encoded canonical JSON for structured notes (\u2264 15 fields).\n"
                 "Python wraps this with `json.loads` via `JobResult.notes`.",
                 [](const PyJob& j) { return j.notes; });
    def_readonly(cls, "namespace", "", [](const PyJob& j) { return j.namespace_; });
    def_readonly(cls, "status", "", [](const PyJob& j) { return std::string(job_status_text(j.status)); });
    def_readonly(cls, "payload_bytes",
                 "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                 "job. Use the queue's per-task serializer to decode.",
                 [](const PyJob& j) -> pyb::object {
                     // A payload object already held is handed out as it is; otherwise a bytes
                     // object is built from the buffer on each read and not kept.
                     if (j.payload_object) return j.payload_object;
                     return bytes_object(j.payload);
                 });
    def_readonly(cls, "result_bytes", "", [](const PyJob& j) -> pyb::object {
        // No result reads as None, which keeps it distinct from a result that is present but
        // empty.
        if (!j.result) return pyb::none();
        return bytes_object(*j.result);
    });
    // A running job reads like PyJob(id=a1, task=mail.send, status=running, priority=5), with the
    // strings unquoted.
    def_repr(cls, [](const PyJob& j) {
        return fmt::format("PyJob(id={}, task={}, status={}, priority={})", j.id, j.task_name,
                           job_status_text(j.status), j.priority);
    });
    return cls;
}

// Constructed during static initialization, when there is no module to add to yet, so it is given
// the function rather than the class.
MemberRegistration job_registration(Member::PyJob, "PyJob", add_job_class);

}  // namespace
}  // namespace kestro::py
