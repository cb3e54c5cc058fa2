#pragma once
// The six job states. The code is what the SQL column `status` and the Redis index keys hold; the name
// is what the JSON form of a job holds.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/model/queue_error.hpp"

namespace kestro {

enum class JobStatus : std::int32_t {
    Pending = 0,
    Running = 1,
    Complete = 2,
    Failed = 3,
    Dead = 4,
    Cancelled = 5,
};

inline constexpr std::array<std::string_view, 6> kJobStatusNames = {"Pending", "Running", "Complete",
                                                                    "Failed",  "Dead",    "Cancelled"};

constexpr std::int32_t job_status_code(JobStatus s) { return static_cast<std::int32_t>(s); }

constexpr std::string_view job_status_name(JobStatus s) {
    return kJobStatusNames[static_cast<std::size_t>(job_status_code(s))];
}

// Stored codes outside 0..5 read as Pending, as every store reads them.
constexpr JobStatus job_status_from_code(std::int32_t code) {
    return code >= 0 && code <= 5 ? static_cast<JobStatus>(code) : JobStatus::Pending;
}
constexpr JobStatus job_status_from_code(std::int64_t code) {
    return code >= 0 && code <= 5 ? static_cast<JobStatus>(code) : JobStatus::Pending;
}

// Exact, case-sensitive. The error (QueueError::Json, no position) reads
// "unknown variant `{}`, expected one of `Pending`, `Running`, ...".
Result<JobStatus> job_status_from_name(std::string_view name);

// Complete, Dead and Cancelled: the job has ended and belongs in the archive. Failed is not terminal.
constexpr bool is_terminal(JobStatus s) {
    return s == JobStatus::Complete || s == JobStatus::Dead || s == JobStatus::Cancelled;
}

}  // namespace kestro
