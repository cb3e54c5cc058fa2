#pragma once
// The plain enqueue request the store tests start from: a due job of `queue`, with room to retry.
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/job.hpp"

namespace kestro::test {

inline NewJob job_in(const std::string& queue, std::int64_t scheduled_at = 0,
                     std::optional<std::string> ns = std::nullopt) {
    NewJob j;
    j.task_name = "task";
    j.queue = queue;
    j.payload = {1, 2, 3};
    j.scheduled_at = scheduled_at;
    j.timeout_ms = 60'000;
    j.max_retries = 3;
    j.namespace_ = std::move(ns);
    return j;
}

}  // namespace kestro::test
