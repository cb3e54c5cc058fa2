#pragma once
// The attached executor: four threads (runtime, results, heartbeat, reader) around one shared state.
// The reader admits jobs into the dispatch channel, the runtime thread runs the prefork pool on them,
// the results thread reports outcomes (and the pool's progress and task logs), the heartbeat thread
// keeps telling the scheduler how many slots are free. Every frame is written whole under one mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/model/job.hpp"
#include "core/protocol/messages.hpp"
#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/util/channel.hpp"
#include "core/worker/attach_handshake.hpp"
#include "core/worker/executor_relay.hpp"

namespace kestro::worker {

struct TaskLogEntry {
    std::string job_id, task_name, level, message;
    std::optional<Bytes> extra;
};

// Bounded and never blocking: a full queue makes the producer evict the oldest line.
class TaskLogQueue {
public:
    explicit TaskLogQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    enum class Push { Accepted, Full, Closed };
    Push try_push(TaskLogEntry& entry);
    std::optional<TaskLogEntry> pop();
    void close();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<TaskLogEntry> items_;
    const std::size_t capacity_;
    bool closed_ = false;
};

class ExecutorShared final : public SideRelay, public StepRelay {
public:
    ExecutorShared(AttachControl control, UniqueFd writer, const ExecutorConfig& config, bool side_channel, bool steps,
                   ChannelSender<Job> dispatch);

    void relay_progress(const std::string& job_id, std::int32_t progress) override;
    void relay_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                        const std::string& message, std::optional<Bytes> extra) override;
    std::vector<std::string> lookup_job_list(const std::string& job_id) override;
    protocol::scheduler::StepAck commit_step(const RelayedStepCommit& request) override;
    Result<std::vector<step::StepRecord>> job_steps_or_error(const std::string& job_id) override;

    const std::string executor_id;
    const std::chrono::nanoseconds step_ack_timeout;
    const AttachControl link;  // shutdown of the socket in both directions

    std::mutex writer_mutex;
    const UniqueFd writer;

    std::mutex dispatch_mutex;
    std::optional<ChannelSender<Job>> dispatch;  // taken by drain

    std::mutex progress_mutex;
    std::map<std::string, std::int32_t> progress;
    std::atomic<bool> progress_wake{false};  // a single pending wake, however many values wait

    TaskLogQueue task_logs;
    std::atomic<std::uint64_t> dropped_log_lines{0};

    std::mutex middleware_mutex;
    std::unordered_map<std::string, std::vector<std::string>> middleware;
    std::mutex steps_mutex;
    std::unordered_map<std::string, std::variant<std::vector<step::StepRecord>, std::string>> steps;
    std::mutex lease_mutex;
    std::unordered_map<std::string, std::string> leases;

    using StepAckSender = ChannelSender<protocol::scheduler::StepAck>;
    std::mutex waiters_mutex;
    std::map<std::pair<std::string, std::int32_t>, StepAckSender> step_waiters;

    const std::uint32_t slots;
    std::atomic<std::uint32_t> free_slots;
    std::atomic<std::uint32_t> in_flight{0};
    const bool side_channel;
    const bool offers_steps;
    std::atomic<bool> draining{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> results_done{false};
};

struct ExecutorHandle {
    std::vector<std::thread> threads;  // runtime, results, heartbeat, reader
    std::vector<std::shared_ptr<std::atomic<bool>>> panicked;  // one per thread, set when its body threw
    std::chrono::nanoseconds shutdown_budget;
    std::shared_ptr<ExecutorShared> shared;
    std::shared_ptr<scheduler::ExecutorPool> pool;
};

namespace executor {

ExecutorHandle start(AttachConnection connection, std::shared_ptr<scheduler::ExecutorPool> pool);

bool write_frame(ExecutorShared& shared, const protocol::ExecutorMessage& message, const Bytes& payload);
// Stamps the job's lease (absent when none was dispatched) on the message, then writes it.
bool send_job_frame(ExecutorShared& shared, const std::string& job_id, protocol::ExecutorMessage message,
                    const Bytes& payload);
void forget_job(ExecutorShared& shared, const std::string& job_id);
// One job's outcome or refusal has been sent (or lost): in_flight down, never below 0.
void release_in_flight(ExecutorShared& shared);
void drain(ExecutorShared& shared);
bool wait_until(const ExecutorHandle& handle, std::chrono::nanoseconds timeout);
void shutdown_and_join(ExecutorHandle handle);

// Thread bodies.
void heartbeat_loop(const std::shared_ptr<ExecutorShared>& shared, std::chrono::nanoseconds interval);
void results_loop(ChannelReceiver<JobResult> results, const std::shared_ptr<ExecutorShared>& shared);
void reader_loop(AttachReader reader, const std::shared_ptr<ExecutorShared>& shared,
                 const std::shared_ptr<scheduler::ExecutorPool>& pool);
void reject_job(ExecutorShared& shared, const Job& job, const std::string& reason);

// "30s", "1.5s", "250ms": the largest unit in which the value is at least 1.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace executor

}  // namespace kestro::worker
