#pragma once
// One job outcome, from an executor pool to the result handler, and the handler's report on it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/model/bytes.hpp"

namespace kestro {

struct JobResult {
    struct Success {
        std::string job_id;
        std::string task_name;
        std::optional<Bytes> result;
        std::uint64_t wall_time_ns = 0;
    };
    struct Failure {
        std::string job_id;
        std::string task_name;
        std::string error;
        std::uint64_t wall_time_ns = 0;
        std::int32_t retry_count = 0;  // the attempt that failed
        std::int32_t max_retries = 0;
        bool should_retry = true;      // the executor's retry decision
        bool timed_out = false;
    };
    struct Cancelled {
        std::string job_id;
        std::string task_name;
        std::uint64_t wall_time_ns = 0;
    };
    struct Slept {
        std::string job_id;
        std::string task_name;
        std::int64_t wake_at = 0;  // Unix ms
        std::uint64_t wall_time_ns = 0;
    };

    using Kind = std::variant<Success, Failure, Cancelled, Slept>;
    Kind kind;

    const std::string& job_id() const {
        return std::visit([](const auto& v) -> const std::string& { return v.job_id; }, kind);
    }
    const std::string& task_name() const {
        return std::visit([](const auto& v) -> const std::string& { return v.task_name; }, kind);
    }
};

// What the result handler did with one JobResult; the result loop turns it into Python events.
// `queue` is empty when the job no longer existed.
struct ResultOutcome {
    struct Completed {
        std::string job_id;
        std::string task_name;
        std::uint64_t wall_time_ns = 0;
    };
    struct Retrying {
        std::string job_id;
        std::string task_name;
        std::string queue;
        std::string error;
        std::int32_t retry_count = 0;
        std::uint64_t wall_time_ns = 0;
        bool timed_out = false;
    };
    struct Dead {
        std::string job_id;
        std::string task_name;
        std::string queue;
        std::string error;
        std::uint64_t wall_time_ns = 0;
        bool timed_out = false;
    };
    struct Cancelled {
        std::string job_id;
        std::string task_name;
        std::string queue;
        std::uint64_t wall_time_ns = 0;
    };
    struct Superseded {
        std::string job_id;
    };
    struct Slept {
        std::string job_id;
        std::string task_name;
        std::string queue;
        std::int64_t wake_at = 0;
        std::uint64_t wall_time_ns = 0;
    };

    using Kind = std::variant<Completed, Retrying, Dead, Cancelled, Superseded, Slept>;
    Kind kind;
};

}  // namespace kestro
