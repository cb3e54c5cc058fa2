// The children's answers: a reader thread per child turns its frames into JobResults, answers its step
// commits and start queries, and reports its job when its output ends.
#include <poll.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/protocol/frame_codec.hpp"
#include "core/scheduler/start_check.hpp"
#include "core/step/step_store.hpp"
#include "core/util/clock.hpp"
#include "core/worker/prefork/run.hpp"

namespace kestro::worker::prefork {

namespace {

// A child whose output ended is given this long to exit by itself, so its exit status is its own.
constexpr std::chrono::milliseconds kExitWait{500};

// The job a child's message names, if any.
const std::string* message_job_id(const protocol::ExecutorMessage& m) {
    return std::visit(
        [](const auto& v) -> const std::string* {
            if constexpr (requires { v.job_id; }) return &v.job_id;
            else return nullptr;
        },
        m);
}

const std::optional<std::string>* message_lease(const protocol::ExecutorMessage& m) {
    return std::visit(
        [](const auto& v) -> const std::optional<std::string>* {
            if constexpr (requires { v.lease; }) return &v.lease;
            else return nullptr;
        },
        m);
}

std::uint64_t wall(std::int64_t ns) { return ns > 0 ? static_cast<std::uint64_t>(ns) : 0; }

std::optional<JobResult> result_from_child_message(protocol::ExecutorMessage& m, Bytes& payload) {
    using namespace protocol::executor;
    if (auto* s = std::get_if<Success>(&m))
        return JobResult{JobResult::Success{s->job_id, s->task_name,
                                            s->result_len ? std::optional<Bytes>(std::move(payload)) : std::nullopt,
                                            wall(s->wall_time_ns)}};
    if (auto* f = std::get_if<Failure>(&m))
        return JobResult{JobResult::Failure{.job_id = f->job_id,
                                            .task_name = f->task_name,
                                            .error = f->error,
                                            .wall_time_ns = wall(f->wall_time_ns),
                                            .retry_count = f->retry_count,
                                            .max_retries = f->max_retries,
                                            .should_retry = f->should_retry,
                                            .timed_out = f->timed_out}};
    if (auto* c = std::get_if<Cancelled>(&m))
        return JobResult{JobResult::Cancelled{c->job_id, c->task_name, wall(c->wall_time_ns)}};
    if (auto* s = std::get_if<Slept>(&m))
        return JobResult{JobResult::Slept{s->job_id, s->task_name, s->wake_at, wall(s->wall_time_ns)}};
    return std::nullopt;
}

// Blocks until the child's output can be read (or has ended): true then. False once `wake` is
// readable and the output has nothing: the pool has seen every child exit, and a process a child left
// behind holds its pipe open.
bool await_output(int fd, int wake) {
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    for (;;) {
        const int r = ::poll(p, wake >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[0].revents != 0) return true;  // the read says what came
        if (p[1].revents != 0) return false;
    }
}

// When the attempt an answer reports ended, as the child says (finished_at, Unix ms), and when it was
// read. No answer of a child is newer than its reading: one that does not say, or says a time still to
// come, ended when it was read.
struct AnswerTimes {
    std::optional<std::int64_t> finished_at;
    std::uint64_t wall_ns = 0;
};

AnswerTimes answer_times(const protocol::ExecutorMessage& m) {
    return std::visit(
        [](const auto& v) -> AnswerTimes {
            if constexpr (requires { v.finished_at; v.wall_time_ns; }) return {v.finished_at, wall(v.wall_time_ns)};
            else return {};
        },
        m);
}

// The time-out an outcome (complete, failed, cancelled, slept) turns into when its attempt ended at or
// after the attempt's deadline: an attempt is judged by when it ended, not by when this process read
// its answer (it may have been stopped meanwhile), and the same way the watchdog would have ended it.
std::optional<JobResult> ended_late(const SlotAssignment& a, const protocol::ExecutorMessage& m,
                                    std::int64_t read_at_ms, Instant read_at) {
    const auto times = answer_times(m);
    const auto past = past_deadline_ms(a, times.finished_at, read_at_ms, read_at);
    if (!past) return std::nullopt;
    LOG_WARN(kPoolTarget, "[kestro] job {} ended {}ms past its {}ms time limit; it is reported as timed out", a.job_id,
             *past, a.timeout_ms);
    return pool_failure(a, scheduler::timed_out_error(a.timeout_ms), times.wall_ns, true);
}

protocol::scheduler::StepAck step_ack_refusal(const std::string& job_id, std::int32_t seq, const QueueError& error) {
    return protocol::scheduler::StepAck{.job_id = job_id,
                                        .seq = seq,
                                        .ok = false,
                                        .already = false,
                                        .wake_at = std::nullopt,
                                        .error = error.message(),
                                        .failure = step::classify_step_failure(error)};
}

}  // namespace

namespace {

void answer_step_commit(PoolTables& tables, std::size_t i, const protocol::scheduler::StepAck& ack) {
    if (!tables.send(i, ack)) LOG_WARN(kPoolTarget, "[kestro] no live writer to answer prefork child {}'s step", i);
}

}  // namespace

void PreforkRun::reader_loop(std::size_t i, std::uint64_t generation, std::unique_ptr<protocol::FrameReader> reader,
                             int output, std::atomic<bool>& answering, std::shared_ptr<scheduler::LeaseTable> leases) {
    name_this_thread(fmt::format("kestro-prefork-reader-{}", i));
    auto& child = *tables_->children[i];
    auto current = [&] {
        std::lock_guard lock(child.mutex);
        return child.generation == generation;
    };
    std::optional<protocol::ProtocolError> broke;
    for (;;) {
        // Bytes of the child's answers are either still in its pipe or marked as being handled here, so
        // the watchdog never finds an answer in neither place (see answer_waiting there).
        answering.store(reader->buffered());
        if (!reader->buffered() && !await_output(output, wake_read_.get())) {
            broke = protocol::ProtocolError(protocol::ProtocolError::PeerClosed{});
            break;
        }
        answering.store(true);
        auto frame = protocol::read_frame(*reader);
        const std::int64_t read_at_ms = now_ms();
        const auto read_at = std::chrono::steady_clock::now();
        if (!frame) {
            // A child this pool told to shut down closes its output as it exits: nothing to warn about.
            if (!stopping_.load(std::memory_order_acquire) ||
                !std::holds_alternative<protocol::ProtocolError::PeerClosed>(frame.error().kind()))
                LOG_WARN(kPoolTarget, "[kestro] prefork child {} reader error: {}", i, frame.error().message());
            broke = std::move(frame).error();
            break;
        }
        auto& m = frame->message;
        const std::string* job_id = message_job_id(m);
        if (leases && job_id) {
            if (auto entry = leases->get(*job_id)) {
                const auto* lease = message_lease(m);
                if (!lease || !*lease || **lease != lease_text(*entry)) {
                    LOG_ERROR(kPoolTarget,
                              "[kestro] prefork child {} answered for job {} under a lease that is no longer current; "
                              "refusing it — the job was re-dispatched while that attempt was still running",
                              i, *job_id);
                    if (auto* commit = std::get_if<protocol::executor::StepCommit>(&m)) {
                        answer_step_commit(*tables_, i,
                                           step_ack_refusal(commit->job_id, commit->seq,
                                                            QueueError::ExecutionClaimLost{commit->job_id}));
                    } else if (std::holds_alternative<protocol::executor::StartQuery>(m)) {
                        if (current()) answer_start_query(i, *job_id, false);
                    } else if (result_from_child_message(m, frame->payload) && current()) {
                        tables_->slots.take(i);
                        tables_->release_in_flight(i);
                    }
                    continue;
                }
            }
        }
        if (auto* commit = std::get_if<protocol::executor::StepCommit>(&m)) {
            handle_step_commit(i, *commit, std::move(frame->payload));
            continue;
        }
        if (auto* query = std::get_if<protocol::executor::StartQuery>(&m)) {
            if (current()) answer_start_query(i, query->job_id, true);
            continue;
        }
        if (auto* p = std::get_if<protocol::executor::Progress>(&m)) {
            if (auto relay = pool_.side_relay()) relay->relay_progress(p->job_id, p->progress);
            continue;
        }
        if (auto* log_line = std::get_if<protocol::executor::TaskLog>(&m)) {
            if (auto relay = pool_.side_relay()) {
                std::optional<Bytes> extra;
                if (log_line->extra_len) extra = std::move(frame->payload);
                relay->relay_task_log(log_line->job_id, log_line->task_name, log_line->level, log_line->message,
                                      std::move(extra));
            }
            continue;
        }
        auto result = result_from_child_message(m, frame->payload);
        if (!result) continue;  // hello and heartbeat
        if (!current()) continue;  // a successor runs at this index; this child's job was already reported
        // The child answers by job id only: the slot says which dispatch of the job it was running. An
        // answer for a job the slot no longer holds was ended meanwhile (the watchdog timed it out) and
        // is dropped: one attempt, one outcome.
        auto taken = tables_->slots.take(i);
        tables_->release_in_flight(i);
        if (!taken || taken->job_id != result->job_id()) {
            LOG_INFO(kPoolTarget, "[kestro] prefork child {} answered job {}, which had already ended; dropping the answer",
                     i, result->job_id());
            continue;
        }
        if (auto late = ended_late(*taken, m, read_at_ms, read_at)) result = std::move(*late);
        result->stamp(taken->retry_count, taken->epoch);
        // It answered: it took the frame in, whether or not that was seen yet.
        if (!taken->taken_in) pool_.taken_in(taken->job_id, taken->retry_count);
        if (!send_result(*tables_, results_, std::move(*result))) return;
    }
    // The child's output ended or broke: whatever it was running will never be answered. Kill it so the
    // pool restarts it, and report its job. A child that closed its output is given a moment to exit by
    // itself first, so the report gives its own exit code.
    const bool closed = std::holds_alternative<protocol::ProtocolError::PeerClosed>(broke->kind()) ||
                        std::holds_alternative<protocol::ProtocolError::Io>(broke->kind());
    std::string ended = "exited";
    {
        std::lock_guard lock(child.mutex);
        if (child.generation != generation) return;
        if (child.process) {
            if (closed) terminate_child(*child.process, kExitWait, std::chrono::milliseconds(5));
            else kill_child(*child.process);
            ended = describe_exit(*child.process);
        }
    }
    // Under the writer lock, which a dispatch holds while it queues a frame: the writer goes first, so that
    // no further job is sent to the dead child, and the job of the slot is judged by what the child took
    // in of its input by its death.
    std::optional<SlotAssignment> left;
    bool had_it = true;
    {
        auto& w = *tables_->writers[i];
        std::lock_guard lock(w.mutex);
        if (w.generation != generation) return;  // a successor runs at this index
        tables_->close_writer_locked(w);
        left = tables_->slots.take(i);
        if (left) had_it = tables_->reached_locked(w, *left);
    }
    if (!left) return;
    tables_->release_in_flight(i);
    const auto wall_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - left->dispatched_at)
            .count();
    const auto error =
        closed ? fmt::format("prefork child {} {} while running job {}", i, ended, left->job_id)
               : fmt::format("prefork child {} sent a frame the worker cannot read while running job {} ({}) and {}",
                             i, left->job_id, broke->message(), ended == "exited" ? "was killed" : ended);
    settle_left_job(i, std::move(*left), had_it, error, wall(wall_ns));
}

void PreforkRun::handle_step_commit(std::size_t i, const protocol::executor::StepCommit& commit, Bytes payload) {
    auto assignment = tables_->slots.snapshot(i);
    if (!assignment || assignment->job_id != commit.job_id) {
        LOG_WARN(kPoolTarget, "[kestro] prefork child {} committed step '{}' of job {}, which it is not running; refusing it",
                 i, commit.step_key, commit.job_id);
        answer_step_commit(*tables_, i,
                           step_ack_refusal(commit.job_id, commit.seq, QueueError::ExecutionClaimLost{commit.job_id}));
        return;
    }
    if (auto relay = pool_.step_relay(); relay && pool_.offer_steps_ && tables_->claims_steps[i]) {
        RelayedStepCommit request{.job_id = commit.job_id,
                                  .seq = commit.seq,
                                  .step_key = commit.step_key,
                                  .kind = commit.kind,
                                  .wake_at = commit.wake_at,
                                  .result = std::move(payload),
                                  .bound_ms = assignment->timeout_ms};
        answer_step_commit(*tables_, i, relay->commit_step(request));
        return;
    }
    LOG_WARN(kPoolTarget, "[kestro] prefork child {} committed step '{}' of job {}, but this pool relays no steps; refusing it",
             i, commit.step_key, commit.job_id);
    answer_step_commit(
        *tables_, i,
        step_ack_refusal(commit.job_id, commit.seq,
                         QueueError::Other{fmt::format(
                             "step '{}' of job {} cannot be committed: this worker relays no durable steps",
                             commit.step_key, commit.job_id)}));
}

// A child asks before it starts a job whose frame came long after the job's start check (this worker or
// the child may have been stopped in between): the check is made again, and the child starts the job or
// drops it. A dropped job frees its child; one whose attempt ran out of time, or whose cancel was asked
// meanwhile, is reported so.
void PreforkRun::answer_start_query(std::size_t i, const std::string& job_id, bool lease_current) {
    protocol::scheduler::StartReply reply{.job_id = job_id};
    std::optional<JobResult> unstarted;
    if (auto a = tables_->slots.snapshot(i); lease_current && a && a->job_id == job_id) {
        Job job;
        job.id = a->job_id;
        job.task_name = a->task_name;
        job.started_at = a->claimed_at;
        job.timeout_ms = a->timeout_ms;
        job.retry_count = a->retry_count;
        job.max_retries = a->max_retries;
        const std::int64_t checked_at = now_ms();
        const auto verdict = pool_.check_start(job);
        if (verdict == scheduler::StartVerdict::Start) {
            reply.start = true;
            reply.checked_at = checked_at;
        } else if ((unstarted = scheduler::unstarted_outcome(verdict, job))) {
            unstarted->stamp(a->retry_count, a->epoch);
        }
    }
    if (!reply.start) {
        // The child drops the job, and is free. The watchdog may have taken (and reported) the job first.
        if (tables_->slots.take_if_job(i, job_id)) {
            tables_->release_in_flight(i);
            if (unstarted) report(std::move(*unstarted));
        }
    }
    if (!tables_->send(i, reply))
        LOG_WARN(kPoolTarget, "[kestro] could not answer prefork child {}'s start query for job {}: no live writer", i,
                 job_id);
}

}  // namespace kestro::worker::prefork
