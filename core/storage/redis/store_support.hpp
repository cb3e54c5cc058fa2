#pragma once
// Small helpers shared by the Redis store's operation groups.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/model/queue_error.hpp"

namespace kestro::redis {

// Reads of a job document, a decision, then a write that applies only while the document is unchanged:
// a write refused as "changed" is decided again from a fresh read, at most this many times.
inline constexpr int kCasAttempts = 16;

inline QueueError cas_gave_up(std::string_view operation, std::string_view id) {
    return QueueError::Redis{
        fmt::format("{}: job {} kept changing; gave up after {} attempts", operation, id, kCasAttempts)};
}

inline std::string status_code_text(JobStatus s) { return std::to_string(static_cast<int>(s)); }

inline bool is_finished(JobStatus s) { return s != JobStatus::Pending && s != JobStatus::Running; }

}  // namespace kestro::redis
