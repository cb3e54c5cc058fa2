#pragma once
// One job outcome, from an executor pool to the result handler, and the handler's report on it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/model/bytes.hpp"

namespace kestro {

// Every variant names the dispatch it comes from, so that the result handler applies it only while that
// dispatch still holds the job: the attempt (the job's retry_count when it was dispatched; a failure's
// retry_count is its attempt) and the claim epoch where the pool knows it. An absent attempt (a
// reporter that cannot tell) is taken to be the dispatch this scheduler has in flight for the job.
struct JobResult {
    struct Success {
        std::string job_id;
        std::string task_name;
        std::optional<Bytes> result;
        std::uint64_t wall_time_ns = 0;
        std::optional<std::int32_t> attempt;
        std::optional<std::uint64_t> epoch;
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
        std::optional<std::uint64_t> epoch;
    };
    struct Cancelled {
        std::string job_id;
        std::string task_name;
        std::uint64_t wall_time_ns = 0;
        std::optional<std::int32_t> attempt;
        std::optional<std::uint64_t> epoch;
    };
    struct Slept {
        std::string job_id;
        std::string task_name;
        std::int64_t wake_at = 0;  // Unix ms
        std::uint64_t wall_time_ns = 0;
        std::optional<std::int32_t> attempt;
        std::optional<std::uint64_t> epoch;
    };

    using Kind = std::variant<Success, Failure, Cancelled, Slept>;
    Kind kind;

    const std::string& job_id() const {
        return std::visit([](const auto& v) -> const std::string& { return v.job_id; }, kind);
    }
    const std::string& task_name() const {
        return std::visit([](const auto& v) -> const std::string& { return v.task_name; }, kind);
    }
    std::optional<std::int32_t> attempt() const {
        return std::visit(
            [](const auto& v) -> std::optional<std::int32_t> {
                if constexpr (requires { v.retry_count; }) return v.retry_count;
                else return v.attempt;
            },
            kind);
    }
    std::optional<std::uint64_t> epoch() const {
        return std::visit([](const auto& v) { return v.epoch; }, kind);
    }
    // Names the dispatch the outcome came from, for pools that know it better than the reporter did.
    void stamp(std::int32_t attempt, std::optional<std::uint64_t> epoch) {
        std::visit(
            [&](auto& v) {
                if constexpr (!requires { v.retry_count; }) v.attempt = attempt;
                if (epoch) v.epoch = epoch;
            },
            kind);
    }
};

// What the result handler did with one JobResult; the result loop turns it into Python events.
// `queue` is empty when the job no longer existed. Started is no outcome but the note that a job's
// attempt began (see report_started), raised the same way.
struct ResultOutcome {
    struct Started {
        std::string job_id;
        std::string task_name;
        std::string queue;
        std::int32_t retry_count = 0;
        std::optional<std::string> metadata;
    };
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

    using Kind = std::variant<Completed, Retrying, Dead, Cancelled, Superseded, Slept, Started>;
    Kind kind;
};

}  // namespace kestro
