// The only reader of the attach socket after the handshake: admits jobs or refuses them at once,
// records what arrives beside them, hands step acknowledgements to their waiters, forwards cancels,
// and drains the executor when the scheduler says so or the link ends.
#include <set>

#include <fmt/format.h>

#include "core/protocol/frame_codec.hpp"
#include "core/protocol/step_snapshot.hpp"
#include "core/util/log.hpp"
#include "core/worker/executor_shared.hpp"

namespace kestro::worker::executor {

namespace {

// A single loop decodes scheduler frames and routes them by type: jobs go through admission into
// the dispatch channel, step snapshots and acknowledgements pass through mutex-guarded maps shared
// with the pool's side, and cancels go straight to the pool. Admission stores a job's disabled
// middleware and lease before it offers the job, and a refusal erases them again after its failure
// frame. However the loop ends, waiting step commits are released first, then the executor drains
// and the pool is asked to stop.
void admit(ExecutorShared& shared, protocol::SchedulerFrame frame) {
    auto dispatched = protocol::job_from_frame(std::move(frame.message), std::move(frame.payload));
    if (!dispatched) return;
    Job& job = dispatched->job;
    // The side entries must be in place before the job is offered, because the pool may look them
    // up as soon as the channel has the job. A later dispatch under the same id overwrites the
    // older list.
    if (!dispatched->disabled_middleware.empty()) {
        std::lock_guard lock(shared.middleware_mutex);
        shared.middleware.insert_or_assign(job.id, std::move(dispatched->disabled_middleware));
    }
    if (dispatched->lease) {
        std::lock_guard lock(shared.lease_mutex);
        shared.leases.insert_or_assign(job.id, std::move(*dispatched->lease));
    }
    std::optional<ChannelSender<Job>> sender;
    {
        std::lock_guard lock(shared.dispatch_mutex);
        // Copied rather than moved, so shared.dispatch stays usable for the next job. drain may
        // empty it right after this lock is released; the copy still holds a sender until admit
        // returns.
        sender = shared.dispatch;
    }
    // in_flight has not been raised yet, so this refusal has nothing to release, unlike the one
    // after a failed offer.
    if (!sender) {
        reject_job(shared, job, "the executor is draining");
        return;
    }
    // Counted before the offer: once the job is in the channel, the results thread could report it
    // and call release_in_flight before this thread runs on. Counting afterwards could let that
    // release find 0 and do nothing, leaving the count one too high.
    shared.in_flight.fetch_add(1);
    if (!shared.draining.load(std::memory_order_acquire)) {
        const auto in_flight = shared.in_flight.load();
        shared.free_slots.store(in_flight > shared.slots ? 0 : shared.slots - in_flight);
    }
    // A send that waited here would also hold up the acknowledgements and cancels this thread
    // delivers. On failure the job has been moved from, so the refusal below uses the one handed
    // back inside the error.
    auto offered = sender->try_send(std::move(job));
    if (offered) return;
    // No result will come for a job the pool did not take, so the count raised above is given back
    // here.
    release_in_flight(shared);
    reject_job(shared, offered.error().value,
               offered.error().reason == SendError::Closed ? "the executor pool has stopped" : "the executor pool is saturated");
}

// A snapshot that cannot be decoded is kept as its error text instead of being dropped.
// job_steps_or_error can then fail the lookup, rather than report an empty list as if the job had
// no recorded steps.
void record_steps(ExecutorShared& shared, const protocol::scheduler::JobSteps& header, const Bytes& payload) {
    auto decoded = protocol::read_step_snapshot(header.job_id, payload);
    std::variant<std::vector<step::StepRecord>, std::string> entry;
    if (decoded) {
        entry = std::move(*decoded);
    } else {
        LOG_WARN(log::kExecutor, "[kestro] executor {} {}", shared.executor_id, decoded.error().message());
        entry = decoded.error().message();
    }
    std::lock_guard lock(shared.steps_mutex);
    shared.steps.insert_or_assign(header.job_id, std::move(entry));
}

void hand_over_ack(ExecutorShared& shared, protocol::scheduler::StepAck ack) {
    std::optional<ExecutorShared::StepAckSender> waiter;
    {
        std::lock_guard lock(shared.waiters_mutex);
        if (auto it = shared.step_waiters.find({ack.job_id, ack.seq}); it != shared.step_waiters.end()) {
            // Taken out of the map before the send, so one registration gets at most one
            // acknowledgement; a repeat for the same job and seq finds no waiter and is just
            // logged.
            waiter = std::move(it->second);
            shared.step_waiters.erase(it);
        }
    }
    if (!waiter) {
        LOG_DEBUG(log::kExecutor, "[kestro] executor {} received a step ack for job {} step {} that nothing was waiting on",
                  shared.executor_id, ack.job_id, ack.seq);
        return;
    }
    (void)waiter->try_send(std::move(ack));  // a waiter that gave up simply loses it
}

}  // namespace

void reject_job(ExecutorShared& shared, const Job& job, const std::string& reason) {
    LOG_WARN(log::kExecutor, "[kestro] executor {} declining job {}: {}", shared.executor_id, job.id, reason);
    protocol::executor::Failure failure;
    failure.job_id = job.id;
    failure.error = fmt::format("executor did not run '{}': {}", job.task_name, reason);
    failure.retry_count = job.retry_count;
    failure.max_retries = job.max_retries;
    failure.task_name = job.task_name;
    failure.wall_time_ns = 0;
    // The job did not run, so the refusal reports a wall time of 0, passes retry_count on
    // unchanged and asks for a retry.
    failure.should_retry = true;
    failure.timed_out = false;
    (void)send_job_frame(shared, job.id, std::move(failure), {});
    // Must follow the send, which reads the job's lease from the shared map; forgetting first
    // would send the failure without it.
    forget_job(shared, job.id);
}

void reader_loop(AttachReader reader, const std::shared_ptr<ExecutorShared>& shared,
                 const std::shared_ptr<scheduler::ExecutorPool>& pool) {
    std::set<std::string> unknown_types;
    while (true) {
        // An error of either kind ends the loop and leads to the same teardown; the kinds differ
        // just in what is logged.
        auto read = protocol::read_scheduler_frame(reader.frames());
        if (!read) {
            if (read.error().is<protocol::ProtocolError::PeerClosed>())
                LOG_INFO(log::kExecutor, "[kestro] scheduler closed the connection to executor {}", shared->executor_id);
            else if (!shared->draining.load(std::memory_order_acquire))
                // Our own disconnect of a drained executor can cut a frame in half; that is not news.
                LOG_WARN(log::kExecutor, "[kestro] executor {} read error: {}", shared->executor_id, read.error().message());
            break;
        }
        if (auto* skipped = std::get_if<protocol::Skipped>(&*read)) {
            // insert reports true for the first sight of a type, so a frame type that keeps
            // arriving is warned about once per connection.
            if (unknown_types.insert(skipped->type).second)
                LOG_WARN(log::kExecutor,
                         "[kestro] scheduler sent a '{}' frame executor {} does not know; ignoring it (upgrade the "
                         "executor to use it)",
                         skipped->type, shared->executor_id);
            continue;
        }
        auto& frame = std::get<protocol::SchedulerFrame>(*read);
        if (std::holds_alternative<protocol::scheduler::Job>(frame.message)) {
            admit(*shared, std::move(frame));
        } else if (auto* steps = std::get_if<protocol::scheduler::JobSteps>(&frame.message)) {
            record_steps(*shared, *steps, frame.payload);
        } else if (auto* ack = std::get_if<protocol::scheduler::StepAck>(&frame.message)) {
            hand_over_ack(*shared, std::move(*ack));
        } else if (auto* cancel = std::get_if<protocol::scheduler::Cancel>(&frame.message)) {
            // The job's count and side entries stay as they are here; they are cleared when its
            // outcome is reported.
            pool->cancel(cancel->job_id);
        } else if (std::holds_alternative<protocol::scheduler::StartReply>(frame.message)) {
            // The answer to a question this executor never asks: its scheduler checks each job before it
            // sends it.
            continue;
        } else if (std::holds_alternative<protocol::scheduler::HelloAck>(frame.message)) {
            LOG_WARN(log::kExecutor, "[kestro] executor {} received a handshake frame mid-stream", shared->executor_id);
        } else {
            // Whatever no branch above matched is taken as the shutdown request, so a new
            // scheduler message type without its own branch would end the loop.
            LOG_INFO(log::kExecutor, "[kestro] scheduler asked executor {} to shut down", shared->executor_id);
            break;
        }
    }
    // Every waiting step commit sees the link end.
    std::map<std::pair<std::string, std::int32_t>, ExecutorShared::StepAckSender> waiters;
    {
        std::lock_guard lock(shared->waiters_mutex);
        // Swapped out under the lock and destroyed after it. Losing its sender wakes a blocked
        // commit_step at once with an error other than Empty, so it does not sit out the rest of
        // its time bound.
        waiters.swap(shared->step_waiters);
    }
    waiters.clear();
    drain(*shared);
    pool->request_stop();
    // drain returns early when another thread has already begun it, perhaps before that thread has
    // set this flag, so it is set here as well.
    shared->stopped.store(true, std::memory_order_release);
}

}  // namespace kestro::worker::executor
