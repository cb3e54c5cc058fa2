#pragma once
// What a prefork pool that belongs to an attached executor calls back into: the side channel
// (progress, task logs, each job's disabled middleware) and the step relay (durable step commits and
// each job's recorded steps). The executor's shared state implements both.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/queue_error.hpp"
#include "core/model/step_failure.hpp"
#include "core/protocol/messages.hpp"
#include "core/step/step_record.hpp"

namespace kestro::worker {

class SideRelay {
public:
    virtual ~SideRelay() = default;
    // Neither blocks; both drop silently when the scheduler offers no side channel.
    virtual void relay_progress(const std::string& job_id, std::int32_t progress) = 0;
    virtual void relay_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                                const std::string& message, std::optional<Bytes> extra) = 0;
    // The job's disabled_middleware list, or an empty one.
    virtual std::vector<std::string> lookup_job_list(const std::string& job_id) = 0;
};

// One durable step a child asks to commit.
struct RelayedStepCommit {
    std::string job_id;
    std::int32_t seq = 0;
    std::string step_key;
    StepKind kind = StepKind::Run;
    std::optional<std::int64_t> wake_at;
    Bytes result;
    std::int64_t bound_ms = 0;  // the job's timeout_ms as dispatched; 0 or less: no bound of its own
};

class StepRelay {
public:
    virtual ~StepRelay() = default;
    // Blocks until the scheduler acknowledges or the wait ends; every refusal is a step_ack with ok false.
    virtual protocol::scheduler::StepAck commit_step(const RelayedStepCommit& request) = 0;
    // The job's recorded steps (empty when none arrived), or the error its job_steps payload gave.
    virtual Result<std::vector<step::StepRecord>> job_steps_or_error(const std::string& job_id) = 0;
};

}  // namespace kestro::worker
