// What an attached executor tells the scheduler about its jobs: outcomes (the results thread),
// progress and task logs (relayed from the pool's child readers), and durable step commits, which
// wait for the scheduler's acknowledgement.
#include <fmt/format.h>

#include "core/util/log.hpp"
#include "core/worker/executor_shared.hpp"

namespace kestro::worker {

// Job reports reach the scheduler by two routes. Progress and log calls just store their data, the
// latest value per job in a map and lines in a bounded queue, and the results thread sends them
// when idle and again ahead of an outcome. Step commits write their frame on the calling thread,
// then wait on a one-slot channel that the reader feeds through the waiter map. Once an outcome is
// sent, the job's side entries are erased and its slot is released. The queue moves an entry out
// of the caller's hands only on acceptance, so a refused entry can be offered again.
TaskLogQueue::Push TaskLogQueue::try_push(TaskLogEntry& entry) {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::Closed;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(entry));
    return Push::Accepted;
}

// Does not wait, and still hands out queued lines after close. Both the results thread and
// producers making room call it, so an empty result is normal even just after a push reported
// Full.
std::optional<TaskLogEntry> TaskLogQueue::pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto entry = std::move(items_.front());
    items_.pop_front();
    return entry;
}

void TaskLogQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

std::size_t TaskLogQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void ExecutorShared::relay_progress(const std::string& job_id, std::int32_t value) {
    if (!side_channel) return;
    {
        std::lock_guard lock(progress_mutex);
        // Later values overwrite earlier ones: if a job reports 10, 20 and 35 between two flushes,
        // just 35 is sent.
        progress[job_id] = value;
    }
    // Set after the value is stored, while the results thread clears it before taking the map. A
    // value that misses one flush therefore leaves the flag raised for the next pass.
    progress_wake.store(true, std::memory_order_release);
}

void ExecutorShared::relay_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                                    const std::string& message, std::optional<Bytes> extra) {
    if (!side_channel) return;
    TaskLogEntry entry{job_id, task_name, level, message, std::move(extra)};
    // Never block a child's reader: keep the newest lines and count the evicted ones.
    while (true) {
        // With room for 3 lines and A, B, C queued, D is refused, A is evicted, and the second try
        // leaves B, C, D. The loop is needed because another producer may take the freed place
        // first.
        switch (task_logs.try_push(entry)) {
            case TaskLogQueue::Push::Accepted:
            case TaskLogQueue::Push::Closed:
                return;
            case TaskLogQueue::Push::Full:
                // The results thread may have emptied the queue since the push was refused. Then
                // nothing is evicted and the dropped count stays as it is.
                if (task_logs.pop()) dropped_log_lines.fetch_add(1);
                break;
        }
    }
}

// Returns a copy, so the caller's list stays valid after forget_job erases the entry.
std::vector<std::string> ExecutorShared::lookup_job_list(const std::string& job_id) {
    std::lock_guard lock(middleware_mutex);
    auto it = middleware.find(job_id);
    return it == middleware.end() ? std::vector<std::string>{} : it->second;
}

// Reading leaves the entry in place: repeated calls give the same answer until another snapshot
// replaces it or forget_job removes it.
Result<std::vector<step::StepRecord>> ExecutorShared::job_steps_or_error(const std::string& job_id) {
    std::lock_guard lock(steps_mutex);
    auto it = steps.find(job_id);
    if (it == steps.end()) return std::vector<step::StepRecord>{};
    if (const auto* error = std::get_if<std::string>(&it->second))
        return std::unexpected(QueueError(QueueError::Other{*error}));
    return std::get<std::vector<step::StepRecord>>(it->second);
}

protocol::scheduler::StepAck ExecutorShared::commit_step(const RelayedStepCommit& request) {
    auto bound = step_ack_timeout;
    // The shorter limit wins: with an acknowledgement timeout of 30 s, a bound_ms of 5000 waits 5
    // s, while 60000 or 0 leaves the 30 s.
    if (request.bound_ms >= 1 && std::chrono::milliseconds(request.bound_ms) < bound)
        bound = std::chrono::milliseconds(request.bound_ms);
    const auto refuse = [&](std::string error) {
        protocol::scheduler::StepAck ack;
        ack.job_id = request.job_id;
        ack.seq = request.seq;
        ack.error = std::move(error);
        // These answers are made up locally, not by the scheduler, and are marked Retryable. After
        // a time-out the scheduler may still have stored the step, so a refusal does not prove
        // that it was not committed.
        ack.failure = StepFailureKind::Retryable;
        return ack;
    };
    if (!offers_steps)
        return refuse(fmt::format(
            "step '{}' of job {} cannot be committed: the scheduler this executor is attached to offers no step store",
            request.step_key, request.job_id));

    const auto key = std::make_pair(request.job_id, request.seq);
    auto [ack_tx, ack_rx] = Channel<protocol::scheduler::StepAck>::open(1);
    {
        std::lock_guard lock(waiters_mutex);
        // Registered before the frame is written. The reader could otherwise receive the
        // acknowledgement first, find no waiter and discard it, and this call would wait out its
        // whole bound.
        step_waiters.insert_or_assign(key, std::move(ack_tx));  // a replaced waiter sees its end
    }
    const auto remove_waiter = [&] {
        std::optional<StepAckSender> gone;  // released outside the mutex
        std::lock_guard lock(waiters_mutex);
        if (auto it = step_waiters.find(key); it != step_waiters.end()) {
            gone = std::move(it->second);
            step_waiters.erase(it);
        }
    };

    protocol::executor::StepCommit commit;
    commit.job_id = request.job_id;
    commit.seq = request.seq;
    commit.step_key = request.step_key;
    commit.kind = request.kind;
    commit.wake_at = request.wake_at;
    commit.payload_len = request.result.size();
    // No acknowledgement can be expected for a frame that failed to go out, so the waiter is
    // removed and the call returns without waiting.
    if (!executor::send_job_frame(*this, request.job_id, commit, request.result)) {
        remove_waiter();
        return refuse(fmt::format("step '{}' of job {} could not be sent to the scheduler", request.step_key, request.job_id));
    }
    // Three endings are told apart below: an acknowledgement, Empty when the time ran out, and
    // another error when the sender is gone, as happens when the reader clears the waiters.
    auto answer = ack_rx.receive_for(bound);
    // Our own waiter may still be registered after a time-out; a replacement is not ours to remove.
    if (!answer && answer.error() == RecvError::Empty) {
        std::optional<StepAckSender> gone;
        // Declared after gone, so it is destroyed first: the mutex is free again before the sender
        // is released.
        std::lock_guard lock(waiters_mutex);
        // The sender in the map is ours when it feeds this receiver; a replaced one was already dropped.
        if (auto it = step_waiters.find(key); it != step_waiters.end() && !ack_rx.senders_gone()) {
            gone = std::move(it->second);
            step_waiters.erase(it);
        }
    }
    if (answer) {
        auto ack = std::move(*answer);
        ack.job_id = request.job_id;
        ack.seq = request.seq;
        return ack;
    }
    if (answer.error() == RecvError::Empty)
        return refuse(fmt::format("the scheduler did not acknowledge step '{}' of job {} within {}", request.step_key,
                                  request.job_id, executor::format_duration(bound)));
    return refuse(fmt::format("the connection to the scheduler ended before step '{}' of job {} was acknowledged",
                              request.step_key, request.job_id));
}

namespace executor {

namespace {

// Swapping the map out means relay_progress waits for the swap at most, not for socket writes.
// Values left in the local map after a failed write are lost, and callers stop on false.
bool flush_progress(ExecutorShared& shared) {
    std::map<std::string, std::int32_t> pending;
    {
        std::lock_guard lock(shared.progress_mutex);
        pending.swap(shared.progress);
    }
    for (auto& [job_id, value] : pending)
        if (!send_job_frame(shared, job_id, protocol::executor::Progress{job_id, value, std::nullopt}, {})) return false;
    return true;
}

bool send_task_log(ExecutorShared& shared, TaskLogEntry entry) {
    protocol::executor::TaskLog message;
    message.job_id = entry.job_id;
    message.task_name = std::move(entry.task_name);
    message.level = std::move(entry.level);
    message.message = std::move(entry.message);
    // Extra bytes that are present but empty set a length of 0, while absent ones leave the length
    // unset; both send an empty payload, so the header alone tells them apart.
    if (entry.extra) message.extra_len = entry.extra->size();
    return send_job_frame(shared, entry.job_id, std::move(message), entry.extra.value_or(Bytes{}));
}

bool send_queued_logs(ExecutorShared& shared) {
    while (auto entry = shared.task_logs.pop())
        if (!send_task_log(shared, std::move(*entry))) return false;
    return true;
}

// A plain cast would turn values above INT64_MAX negative; they are capped there instead.
std::int64_t signed_wall(std::uint64_t ns) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, INT64_MAX));
}

std::pair<protocol::ExecutorMessage, Bytes> outcome_frame(JobResult result) {
    using namespace protocol::executor;
    // Results are moved out rather than copied. send_job_frame sets the lease later on message
    // types that have one.
    return std::visit(
        [](auto& r) -> std::pair<protocol::ExecutorMessage, Bytes> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, JobResult::Success>) {
                Success s{r.job_id, std::nullopt, r.task_name, signed_wall(r.wall_time_ns), std::nullopt};
                if (!r.result) return {std::move(s), Bytes{}};
                s.result_len = r.result->size();
                return {std::move(s), std::move(*r.result)};
            } else if constexpr (std::is_same_v<R, JobResult::Failure>) {
                return {Failure{r.job_id, r.error, r.retry_count, r.max_retries, r.task_name, signed_wall(r.wall_time_ns),
                                r.should_retry, r.timed_out, std::nullopt},
                        Bytes{}};
            } else if constexpr (std::is_same_v<R, JobResult::Cancelled>) {
                return {Cancelled{r.job_id, r.task_name, signed_wall(r.wall_time_ns), std::nullopt}, Bytes{}};
            } else {
                return {Slept{r.job_id, r.task_name, r.wake_at, signed_wall(r.wall_time_ns), std::nullopt}, Bytes{}};
            }
        },
        result.kind);
}

// Runs until the pool has ended (the final flush) or a write fails.
void run_results(ChannelReceiver<JobResult>& results, ExecutorShared& shared) {
    while (true) {
        // Side-channel work first when nothing else waits; an outcome flushes it anyway.
        auto next = results.try_receive();
        if (!next && next.error() == RecvError::Empty) {
            // Cleared before the flush, not after, or a value stored during the flush could lose
            // its wake.
            if (shared.progress_wake.exchange(false, std::memory_order_acq_rel)) {
                if (!flush_progress(shared)) return;
                continue;
            }
            // One line per pass, so a waiting outcome is noticed between lines instead of after
            // the whole backlog.
            if (auto entry = shared.task_logs.pop()) {
                if (!send_task_log(shared, std::move(*entry))) return;
                continue;
            }
            // Neither the progress flag nor a queued log line interrupts this wait, so on an idle
            // executor they can sit for up to about 20 ms before being sent.
            next = results.receive_for(std::chrono::milliseconds(20));
            if (!next && next.error() == RecvError::Empty) continue;
        }
        if (!next) {  // every sender gone: the pool has ended
            if (flush_progress(shared)) send_queued_logs(shared);
            return;
        }
        // Progress and logs go out ahead of the outcome, so what a job reported before finishing
        // is not sent after its result. This flushes the pending items of other jobs too.
        if (!flush_progress(shared) || !send_queued_logs(shared)) return;
        const std::string job_id = next->job_id();
        auto [message, payload] = outcome_frame(std::move(*next));
        const bool sent = send_job_frame(shared, job_id, std::move(message), payload);
        // After the send, which needs the lease, and before the check of sent, so a lost outcome
        // still clears the job's entries and its place in in_flight.
        forget_job(shared, job_id);
        release_in_flight(shared);
        if (!sent) return;
    }
}

}  // namespace

void results_loop(ChannelReceiver<JobResult> results, const std::shared_ptr<ExecutorShared>& shared) {
    run_results(results, *shared);
    if (const auto dropped = shared->dropped_log_lines.load(); dropped > 0)
        LOG_WARN(log::kExecutor,
                 "[kestro] executor {} dropped {} task log line(s) that were produced faster than they could be sent",
                 shared->executor_id, dropped);
    // Set last, whether the pool ended or a write failed. shutdown_and_join waits for it and joins
    // the threads only if it is set.
    shared->results_done.store(true, std::memory_order_release);
}

}  // namespace executor

}  // namespace kestro::worker
