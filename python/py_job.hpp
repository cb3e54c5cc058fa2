#pragma once
// PyJob: the read-only Python handle of one job, a snapshot taken when a method returned it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/bytes.hpp"
#include "core/model/job.hpp"
#include "python/class_setup.hpp"

namespace kestro::py {

struct PyJob {
    std::string id;
    std::string queue;
    std::string task_name;
    std::int32_t priority = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::int64_t created_at = 0;
    std::int64_t scheduled_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    std::int64_t timeout_ms = 0;
    std::optional<std::string> unique_key;
    std::optional<std::int32_t> progress;
    std::optional<std::string> metadata;
    std::optional<std::string> notes;
    std::optional<std::string> namespace_;
    JobStatus status = JobStatus::Pending;
    Bytes payload;
    // The caller's own bytes object when it just enqueued them: handed back as the payload, uncopied.
    pyb::object payload_object;
    std::optional<Bytes> result;

    BorrowFlag borrow;

    // Takes the fields a handle keeps; the rest of the record is released with it.
    static PyJob from_job(Job&& job);
    // A new Python object of the class holding `job`.
    static pyb::object new_py_object(PyJob&& job);
};

// "pending", "running", "complete", "failed", "dead", "cancelled".
std::string_view job_status_text(JobStatus status);

// A list of PyJob objects, in order.
pyb::list py_job_list(std::vector<Job>&& jobs);

}  // namespace kestro::py
