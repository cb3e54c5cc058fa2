#include "core/worker/prefork/pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/protocol/frame_codec.hpp"
#include "core/protocol/step_snapshot.hpp"
#include "core/scheduler/start_check.hpp"
#include "core/step/step_store.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/worker/prefork/tables.hpp"
#include "core/worker/prefork/watchdog.hpp"

namespace kestro::worker::prefork {

namespace {

constexpr std::string_view kTarget = log::kPrefork;
constexpr std::size_t kCancelCapacity = 1024;
constexpr std::chrono::seconds kShutdownGrace{30};
constexpr std::chrono::milliseconds kExitPoll{100};
// How often the wait for the next job looks whether stop_now has come.
constexpr std::chrono::milliseconds kDispatchLook{100};
// A child whose output ended is given this long to exit by itself, so its exit status is its own.
constexpr std::chrono::milliseconds kExitWait{500};
// How long a restart waits for the previous reader of the index to end (its child is already dead).
constexpr std::chrono::seconds kReaderJoinWait{2};

std::string interpreter_from_env() {
    const char* value = std::getenv("KESTRO_PYTHON");
    if (!value) return "python";
    std::string text(value);
    // Only valid UTF-8 is taken; anything else falls back to the default.
    auto valid = [](const std::string& s) {
        std::size_t i = 0;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
            if (n == 0 || i + n > s.size()) return false;
            for (std::size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
            i += n;
        }
        return true;
    };
    return valid(text) ? text : "python";
}

// A write to a child that has gone must be an error, not a signal that ends the worker.
void ignore_sigpipe() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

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
    LOG_WARN(kTarget, "[kestro] job {} ended {}ms past its {}ms time limit; it is reported as timed out", a.job_id,
             *past, a.timeout_ms);
    return pool_failure(a, scheduler::timed_out_error(a.timeout_ms), times.wall_ns, true);
}

}  // namespace

std::string lease_text(const scheduler::EpochBytes& epoch) {
    // URL-safe Base64 without padding: 8 bytes give 11 characters.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(11);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : epoch) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    return out;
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

// Writes an answer to child i under its writer lock; false when the child has no live writer.
protocol::ProtocolResult<bool> write_answer(PoolTables& tables, std::size_t i, const protocol::SchedulerMessage& answer) {
    auto& w = *tables.writers[i];
    std::lock_guard lock(w.mutex);
    if (!w.fd) return false;
    if (auto r = protocol::write_scheduler_frame_header(w.fd.get(), answer, {}); !r) return std::unexpected(r.error());
    return true;
}

void answer_step_commit(PoolTables& tables, std::size_t i, const protocol::scheduler::StepAck& ack) {
    auto written = write_answer(tables, i, ack);
    if (!written)
        LOG_WARN(kTarget, "[kestro] could not answer a step commit from prefork child {}: {}", i,
                 written.error().message());
    else if (!*written)
        LOG_WARN(kTarget, "[kestro] no live writer to answer prefork child {}'s step", i);
}

// ---- one run of the pool task ----

class PreforkRun {
public:
    PreforkRun(PreforkPool& pool, ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results)
        : pool_(pool),
          tables_(std::make_shared<PoolTables>(pool.children_)),
          dispatch_(std::move(dispatch)),
          results_(std::move(results)) {
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read_ = UniqueFd(wake[0]);
            wake_write_ = UniqueFd(wake[1]);
        }
    }

    void run();
    // stop_now's part, from any thread: the jobs the children hold are let go (they report nothing) and
    // every child is sent SIGKILL. Reaping is left to the pool's threads, which take each child's lock
    // to do it, so a pid signalled here is never one already reaped and reused.
    void let_go();
    // Once run() has returned: jobs left in the dispatch channel (after a stop, or a start-up that
    // found no child) were never started; the worker hands them back to the store.
    void keep_unstarted() { pool_.keep_unstarted(dispatch_); }

private:
    // Starts child i, or greets the one already launched for it.
    bool start_child(std::size_t i, std::optional<std::expected<PreforkChild, std::string>> launched = std::nullopt);
    void reader_loop(std::size_t i, std::uint64_t generation, std::unique_ptr<protocol::FrameReader> reader, int output,
                     std::atomic<bool>& answering, std::shared_ptr<scheduler::LeaseTable> leases);
    void handle_step_commit(std::size_t i, const protocol::executor::StepCommit& commit, Bytes payload);
    void answer_start_query(std::size_t i, const std::string& job_id, bool lease_current);
    std::optional<Bytes> committed_steps(const Job& job, std::size_t i);
    void restart_dead_children();
    struct Choice {
        std::optional<std::size_t> child;
        bool cancelled = false;  // the job was cancelled while it waited
        bool stopped = false;    // a stop came while it waited, or no child is left to a stop
    };
    Choice choose_child(const std::string& job_id);
    // The job back when a stop keeps it unstarted.
    std::optional<Job> dispatch_job(Job job);
    void route_cancels(ChannelReceiver<std::string> requests);
    void report_cancelled_early(const Job& job);
    void report(JobResult result) { (void)send_result(*tables_, results_, std::move(result)); }
    // Whether the pool has let go of its jobs (stop_now): a job of a child killed for it reports nothing.
    bool abandoned() const { return tables_->abandoned.load(std::memory_order_acquire); }
    // Whether a stop has begun: asked for, or the job stream has ended. A child still starting is then
    // killed rather than waited for, and no dead child is started again.
    bool stop_begun() const {
        return pool_.stop_requested_.load(std::memory_order_acquire) || dispatch_.senders_gone();
    }
    void shutdown();
    void await_exits();
    void join_ended_readers(std::size_t restarted);
    void refuse_unsendable(const SlotAssignment& assignment, const std::string& why);
    // The last step before a job is handed to a child (or failed in its place), with the instant of its
    // last passed check: the start is taken through the worker, so that it and the reap's ending of a
    // late job the pool holds exclude each other.
    scheduler::StartVerdict take_start(const Job& job, std::int64_t checked_at);
    // take_start, reporting a TimedOut verdict as the dispatch's; true when the job may go on.
    bool started(const Job& job, std::int64_t checked_at, const SlotAssignment& assignment);

    PreforkPool& pool_;
    std::shared_ptr<PoolTables> tables_;
    ChannelReceiver<Job> dispatch_;
    ChannelSender<JobResult> results_;
    struct ReaderThread {
        std::size_t index;
        std::thread thread;
        std::future<void> ended;
    };
    std::vector<ReaderThread> readers_;  // not yet joined, in start order
    std::thread router_;
    std::thread watchdog_;
    std::shared_ptr<std::atomic<bool>> watchdog_stop_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopping_{false};  // the children have been (or are being) sent their shutdown
    // Readable once every child has exited: a reader whose pipe another process holds open then ends.
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::uint64_t restarts_ = 0;
    std::optional<std::string> first_start_error_;
};

bool PreforkRun::start_child(std::size_t i, std::optional<std::expected<PreforkChild, std::string>> launched) {
    join_ended_readers(i);
    if (!launched) launched = launch_child(pool_.interpreter_, pool_.app_path_, pool_.claim_owner_);
    auto spawned = *launched ? greet_child(std::move(**launched), pool_.offer_steps_, kHelloBound,
                                           [this] { return stop_begun(); })
                             : std::move(*launched);
    if (!spawned) {
        if (spawned.error() == kStoppedWhileStarting) {
            LOG_INFO(kTarget, "[kestro] prefork child {} was still starting when the worker stopped; killed", i);
        } else {
            LOG_ERROR(kTarget, "[kestro] failed to spawn prefork child {}: {}", i, spawned.error());
            if (!first_start_error_) first_start_error_ = spawned.error();
        }
        // The child this index had is dead: no job goes to its pipe until a start succeeds.
        auto& w = *tables_->writers[i];
        std::lock_guard lock(w.mutex);
        w.fd.reset();
        return false;
    }
    LOG_INFO(kTarget, "[kestro] prefork child {} ready", i);
    tables_->claims_steps[i] = spawned->claims_steps;
    tables_->claims_lease[i] = spawned->claims_lease;
    auto leases = spawned->claims_lease ? pool_.leases() : nullptr;
    {
        auto& w = *tables_->writers[i];
        std::lock_guard lock(w.mutex);
        w.fd = std::move(spawned->input);
    }
    std::uint64_t generation;
    auto answering = std::make_shared<std::atomic<bool>>(false);
    {
        auto& c = *tables_->children[i];
        std::lock_guard lock(c.mutex);
        c.process = spawned->process;
        generation = ++c.generation;
        c.output_fd = spawned->output.get();
        c.answering = answering;
    }
    // A job still assigned to the child being replaced was reported when its death was noticed.
    if (auto left = tables_->slots.take(i); left && !abandoned())
        report(pool_failure(*left, fmt::format("prefork child {} exited while running job {}", i, left->job_id), 0));
    tables_->in_flight[i] = 0;
    std::promise<void> ended;
    auto reader_ended = ended.get_future();
    std::thread reader([this, i, generation, ended = std::move(ended), reader = std::move(spawned->reader),
                        output = std::move(spawned->output), leases = std::move(leases),
                        answering = std::move(answering)]() mutable {
        // The pipe stays open exactly as long as it is read; the watchdog stops looking at it first.
        reader_loop(i, generation, std::move(reader), output.get(), *answering, std::move(leases));
        {
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            if (c.generation == generation) c.output_fd = -1;
            answering->store(false);
        }
        output.reset();
        tables_->output_ended.store(true);
        ended.set_value();
    });
    readers_.push_back(ReaderThread{i, std::move(reader), std::move(reader_ended)});
    return true;
}

// Each restart would otherwise keep the dead child's reader (and its stack) until shutdown. The reader
// of the index being restarted has seen, or is about to see, its dead child's output end; it is waited
// for briefly. One still blocked after that (a process the child left behind holds its pipe open) is
// kept for the shutdown to join. Readers of other indexes are joined only when they have already ended.
void PreforkRun::join_ended_readers(std::size_t restarted) {
    std::erase_if(readers_, [&](ReaderThread& r) {
        const auto wait = r.index == restarted && !stop_begun() ? std::chrono::milliseconds(kReaderJoinWait)
                                                                : std::chrono::milliseconds(0);
        if (r.ended.wait_for(wait) != std::future_status::ready) return false;
        r.thread.join();
        return true;
    });
}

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
                LOG_WARN(kTarget, "[kestro] prefork child {} reader error: {}", i, frame.error().message());
            broke = std::move(frame).error();
            break;
        }
        auto& m = frame->message;
        const std::string* job_id = message_job_id(m);
        if (leases && job_id) {
            if (auto entry = leases->get(*job_id)) {
                const auto* lease = message_lease(m);
                if (!lease || !*lease || **lease != lease_text(*entry)) {
                    LOG_ERROR(kTarget,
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
            LOG_INFO(kTarget, "[kestro] prefork child {} answered job {}, which had already ended; dropping the answer",
                     i, result->job_id());
            continue;
        }
        if (auto late = ended_late(*taken, m, read_at_ms, read_at)) result = std::move(*late);
        result->stamp(taken->retry_count, taken->epoch);
        if (!send_result(*tables_, results_, std::move(*result))) return;
    }
    // The child's output ended or broke: whatever it was running will never be answered. Kill it so the
    // next dispatch restarts it, and report its job. A child that closed its output is given a moment to
    // exit by itself first, so the report gives its own exit code.
    const bool closed = std::holds_alternative<protocol::ProtocolError::PeerClosed>(broke->kind()) ||
                        std::holds_alternative<protocol::ProtocolError::Io>(broke->kind());
    std::optional<SlotAssignment> left;
    std::string ended = "exited";
    {
        std::lock_guard lock(child.mutex);
        if (child.generation != generation) return;
        if (child.process) {
            if (closed) terminate_child(*child.process, kExitWait, std::chrono::milliseconds(5));
            else kill_child(*child.process);
            ended = describe_exit(*child.process);
        }
        left = tables_->slots.take(i);
    }
    if (!left) return;
    tables_->release_in_flight(i);
    // Killed by stop_now: the job stays claimed for the store's recovery.
    if (abandoned()) return;
    const auto wall_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - left->dispatched_at)
            .count();
    const auto error =
        closed ? fmt::format("prefork child {} {} while running job {}", i, ended, left->job_id)
               : fmt::format("prefork child {} sent a frame the worker cannot read while running job {} ({}) and {}",
                             i, left->job_id, broke->message(), ended == "exited" ? "was killed" : ended);
    (void)send_result(*tables_, results_, pool_failure(*left, error, wall(wall_ns)));
}

void PreforkRun::handle_step_commit(std::size_t i, const protocol::executor::StepCommit& commit, Bytes payload) {
    auto assignment = tables_->slots.snapshot(i);
    if (!assignment || assignment->job_id != commit.job_id) {
        LOG_WARN(kTarget, "[kestro] prefork child {} committed step '{}' of job {}, which it is not running; refusing it",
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
    LOG_WARN(kTarget, "[kestro] prefork child {} committed step '{}' of job {}, but this pool relays no steps; refusing it",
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
// drops it. A dropped job frees its child; one whose attempt ran out of time is reported as timed out.
void PreforkRun::answer_start_query(std::size_t i, const std::string& job_id, bool lease_current) {
    protocol::scheduler::StartReply reply{.job_id = job_id};
    std::optional<JobResult> timed_out;
    if (auto a = tables_->slots.snapshot(i); lease_current && a && a->job_id == job_id) {
        Job job;
        job.id = a->job_id;
        job.task_name = a->task_name;
        job.started_at = a->claimed_at;
        job.timeout_ms = a->timeout_ms;
        job.retry_count = a->retry_count;
        job.max_retries = a->max_retries;
        const std::int64_t checked_at = now_ms();
        switch (pool_.check_start(job)) {
            case scheduler::StartVerdict::Start:
                reply.start = true;
                reply.checked_at = checked_at;
                break;
            case scheduler::StartVerdict::TimedOut:
                timed_out = scheduler::timed_out_before_start(job);
                timed_out->stamp(a->retry_count, a->epoch);
                break;
            case scheduler::StartVerdict::Superseded: break;
        }
    }
    if (!reply.start) {
        // The child drops the job, and is free. The watchdog may have taken (and reported) the job first.
        if (tables_->slots.take_if_job(i, job_id)) {
            tables_->release_in_flight(i);
            if (timed_out) report(std::move(*timed_out));
        }
    }
    if (auto written = write_answer(*tables_, i, reply); !written || !*written)
        LOG_WARN(kTarget, "[kestro] could not answer prefork child {}'s start query for job {}: {}", i, job_id,
                 written ? std::string("no live writer") : written.error().message());
}

void PreforkRun::restart_dead_children() {
    std::vector<std::size_t> dead_children;
    for (std::size_t i = 0; i < tables_->size(); ++i) {
        bool dead;
        std::string ended = "exited";
        {
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            dead = !c.process || child_exited(*c.process);
            if (c.process) ended = describe_exit(*c.process);
        }
        if (!dead) continue;
        if (auto left = tables_->slots.take(i)) {
            tables_->release_in_flight(i);
            if (!abandoned())
                report(pool_failure(*left,
                                    fmt::format("prefork child {} {} while running job {}", i, ended, left->job_id), 0));
        }
        // Once a stop has begun no child is started again: it would be killed before its hello.
        if (stop_begun()) continue;
        LOG_WARN(kTarget, "[kestro] prefork child {} died, restarting", i);
        dead_children.push_back(i);
    }
    // Launched together, as at the first start: each has the whole handshake bound to load the application.
    std::vector<std::expected<PreforkChild, std::string>> launched;
    launched.reserve(dead_children.size());
    for (std::size_t k = 0; k < dead_children.size(); ++k)
        launched.push_back(launch_child(pool_.interpreter_, pool_.app_path_, pool_.claim_owner_));
    for (std::size_t k = 0; k < dead_children.size(); ++k) {
        ++restarts_;
        if (start_child(dead_children[k], std::move(launched[k])))
            LOG_INFO(kTarget, "[kestro] prefork child {} restarted (total restarts: {})", dead_children[k], restarts_);
    }
}

// An idle child with a live writer, lowest index first; waits while every live child is busy, unless
// the job is cancelled or a stop is asked for meanwhile.
PreforkRun::Choice PreforkRun::choose_child(const std::string& job_id) {
    std::unique_lock lock(tables_->idle_mutex);
    for (;;) {
        if (pool_.stop_requested_.load(std::memory_order_acquire)) return Choice{.stopped = true};
        {
            auto& early = tables_->early_cancels;
            std::lock_guard gate(early.gate);
            if (early.pending(job_id)) return Choice{std::nullopt, true};
        }
        bool any_live = false;
        for (std::size_t i = 0; i < tables_->size(); ++i) {
            {
                auto& w = *tables_->writers[i];
                std::lock_guard wl(w.mutex);
                if (!w.fd) continue;
            }
            any_live = true;
            if (tables_->in_flight[i].load() == 0) return Choice{i};
        }
        // No child left, and none is started again once a stop has begun: the job stays unstarted.
        if (!any_live) return stop_begun() ? Choice{.stopped = true} : Choice{};
        tables_->idle.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void PreforkRun::report_cancelled_early(const Job& job) {
    LOG_INFO(kTarget, "[kestro] job {} was cancelled before a prefork child took it", job.id);
    report(JobResult{JobResult::Cancelled{job.id, job.task_name, 0, job.retry_count}});
}

// A frame the child would refuse to read must not be written: the child would stop reading its pipe and
// be killed, and the job would fail with a misleading error. Sending it again cannot succeed, so the
// job is failed for good and the child is left as it was.
void PreforkRun::refuse_unsendable(const SlotAssignment& assignment, const std::string& why) {
    LOG_ERROR(kTarget, "[kestro] not dispatching job {}: {}", assignment.job_id, why);
    auto result = pool_failure(assignment, why, 0);
    std::get<JobResult::Failure>(result.kind).should_retry = false;
    report(std::move(result));
}

scheduler::StartVerdict PreforkRun::take_start(const Job& job, std::int64_t checked_at) {
    auto take = pool_.start_taker();
    return take ? take(job, checked_at) : scheduler::StartVerdict::Start;
}

bool PreforkRun::started(const Job& job, std::int64_t checked_at, const SlotAssignment& assignment) {
    const auto verdict = take_start(job, checked_at);
    if (verdict == scheduler::StartVerdict::TimedOut) {
        auto timed_out = scheduler::timed_out_before_start(job);
        timed_out.stamp(job.retry_count, assignment.epoch);
        report(std::move(timed_out));
    }
    return verdict == scheduler::StartVerdict::Start;
}

std::optional<Job> PreforkRun::dispatch_job(Job job) {
    if (job.payload.size() > protocol::MAX_FRAME_PAYLOAD_BYTES) {
        SlotAssignment assignment{.job_id = job.id,
                                  .task_name = job.task_name,
                                  .timeout_ms = job.timeout_ms,
                                  .retry_count = job.retry_count,
                                  .max_retries = job.max_retries};
        if (auto leases = pool_.leases()) assignment.epoch = leases->epoch(job.id);
        if (!started(job, now_ms(), assignment)) return std::nullopt;
        refuse_unsendable(assignment,
                          fmt::format("the payload of job {} is {} bytes, over the {} byte frame limit, so it cannot "
                                      "be sent to a prefork child",
                                      job.id, job.payload.size(), protocol::MAX_FRAME_PAYLOAD_BYTES));
        return std::nullopt;
    }
    auto choice = choose_child(job.id);
    if (choice.stopped) return job;
    if (choice.cancelled) {
        {
            auto& early = tables_->early_cancels;
            std::lock_guard gate(early.gate);
            early.take(job.id);
        }
        report_cancelled_early(job);
        return std::nullopt;
    }
    auto chosen = choice.child;
    // Asked once a child is free, so that the time the job waited for one counts.
    const std::int64_t checked_at = now_ms();
    const auto verdict = pool_.check_start(job);
    if (verdict == scheduler::StartVerdict::Superseded) return std::nullopt;
    SlotAssignment assignment{.job_id = job.id,
                              .task_name = job.task_name,
                              .dispatched_at = std::chrono::steady_clock::now(),
                              .deadline = std::nullopt,
                              .timeout_ms = job.timeout_ms,
                              .retry_count = job.retry_count,
                              .max_retries = job.max_retries,
                              .claimed_at = job.started_at};
    assignment.deadline = attempt_deadline(assignment.dispatched_at, job.timeout_ms, job.started_at, now_ms());
    if (auto leases = pool_.leases()) assignment.epoch = leases->epoch(job.id);
    if (verdict == scheduler::StartVerdict::TimedOut) {
        auto timed_out = scheduler::timed_out_before_start(job);
        timed_out.stamp(job.retry_count, assignment.epoch);
        report(std::move(timed_out));
        return std::nullopt;
    }
    pool_.hold_after_start_check(job);
    if (!chosen) {
        if (!started(job, checked_at, assignment)) return std::nullopt;
        LOG_ERROR(kTarget, "[kestro] no live prefork child to run job {}", job.id);
        report(pool_failure(assignment, fmt::format("no live prefork child could take job {}", job.id), 0));
        return std::nullopt;
    }
    const std::size_t i = *chosen;

    std::optional<std::string> lease;
    if (tables_->claims_lease[i])
        if (auto leases = pool_.leases())
            if (auto entry = leases->get(job.id)) lease = lease_text(*entry);

    std::optional<Bytes> snapshot;
    if (pool_.offer_steps_) {
        std::optional<std::string> step_text;
        if (auto relay = pool_.step_relay(); !relay) {
            step_text = "the attach has not installed its step channel yet";
        } else if (auto steps = relay->job_steps_or_error(job.id); !steps) {
            step_text = steps.error().message();
        } else if (!steps->empty() && !tables_->claims_steps[i]) {
            step_text = fmt::format(
                "the task executor for this job did not claim the step capability, so it cannot replay the {} "
                "step(s) already committed",
                steps->size());
        } else if (!steps->empty()) {
            snapshot = protocol::encode_step_snapshot_entries(*steps);
        }
        if (step_text) {
            if (!started(job, checked_at, assignment)) return std::nullopt;
            LOG_ERROR(kTarget, "[kestro] not dispatching job {}: its committed steps could not be read ({})", job.id,
                      *step_text);
            report(pool_failure(assignment,
                                fmt::format("the steps job {} already committed could not be read, so it was not "
                                            "dispatched: {}",
                                            job.id, *step_text),
                                0));
            return std::nullopt;
        }
    }
    std::vector<std::string> disabled_middleware;
    if (auto relay = pool_.side_relay()) disabled_middleware = relay->lookup_job_list(job.id);

    protocol::scheduler::Job frame{.id = job.id,
                                   .task_name = job.task_name,
                                   .payload_len = job.payload.size(),
                                   .retry_count = job.retry_count,
                                   .max_retries = job.max_retries,
                                   .queue = job.queue,
                                   .timeout_ms = job.timeout_ms,
                                   .namespace_ = job.namespace_,
                                   .disabled_middleware = std::move(disabled_middleware),
                                   .metadata = job.metadata,
                                   .lease = lease};
    // The child checks again, through this pool, when it reads the frame long after this check.
    if (pool_.installed_start_check()) frame.checked_at = checked_at;
    // The header with its line feed must fit the reader's limit (a long metadata text can exceed it).
    if (const auto header_bytes = protocol::encode_header(protocol::SchedulerMessage{frame}).size() + 1;
        header_bytes > protocol::MAX_FRAME_HEADER_BYTES) {
        if (!started(job, checked_at, assignment)) return std::nullopt;
        refuse_unsendable(assignment, fmt::format("the job frame of job {} has a header of {} bytes, over the {} byte "
                                                  "header limit, so it cannot be sent to a prefork child",
                                                  job.id, header_bytes, protocol::MAX_FRAME_HEADER_BYTES));
        return std::nullopt;
    }
    // The job starts as it takes the child's slot: from there on the watchdog ends it at its deadline.
    // Until here it is the worker's reap's to end as timed out before it started, while it waited here,
    // for a child or in the dispatch channel; then it is dropped.
    if (!started(job, checked_at, assignment)) return std::nullopt;
    std::optional<std::string> error;
    bool cancelled = false;
    bool counted = false;
    {
        // The slot is filled and the frames written under the gate, so the router either finds the job
        // on its child after its frame, or its cancel is already here.
        auto& early = tables_->early_cancels;
        std::lock_guard gate(early.gate);
        cancelled = early.take(job.id);
        if (!cancelled) {
            tables_->slots.replace(i, assignment);
            auto& w = *tables_->writers[i];
            std::lock_guard lock(w.mutex);
            if (!w.fd) {
                error = fmt::format("no live writer for prefork child {}", i);
            } else {
                // Counted before the frame goes out: a fast child can answer, and its reader release the
                // count, before the write returns; counting afterwards would leave the child busy forever.
                tables_->in_flight[i].fetch_add(1);
                counted = true;
                if (auto r = snapshot ? protocol::write_scheduler_frame_header(
                                            w.fd.get(), protocol::scheduler::JobSteps{job.id, snapshot->size()},
                                            *snapshot)
                                      : protocol::ProtocolResult<void>{};
                    !r) {
                    error = r.error().message();
                } else if (auto r = protocol::write_scheduler_frame_header(w.fd.get(), frame, job.payload); !r) {
                    error = r.error().message();
                }
            }
        }
    }
    if (cancelled) {
        report_cancelled_early(job);
        return std::nullopt;
    }
    // Released outside the gate and the writer lock: choose_child takes the idle lock first, then
    // writer locks.
    if (error && counted) tables_->release_in_flight(i);
    if (error) {
        auto left = tables_->slots.take(i);
        if (abandoned()) return std::nullopt;  // its child was killed by stop_now: the job stays claimed
        LOG_ERROR(kTarget, "[kestro] failed to send job {} to child {}: {}", job.id, i, *error);
        if (left)
            report(pool_failure(*left, fmt::format("could not send job {} to prefork child {}: {}", job.id, i, *error),
                                0));
    }
    return std::nullopt;
}

void PreforkRun::route_cancels(ChannelReceiver<std::string> requests) {
    name_this_thread("kestro-prefork-cancel-router");
    auto& early = tables_->early_cancels;
    for (;;) {
        auto job_id = requests.receive();
        if (!job_id) return;
        bool remembered = false;
        {
            std::lock_guard gate(early.gate);
            auto i = tables_->slots.find_job(*job_id);
            if (!i) {
                // Not on a child yet. A job the dispatcher has handed to the pool and not settled still
                // has its lease entry; without a lease map every such cancel is kept, up to the capacity.
                auto leases = pool_.leases();
                if (!leases || leases->get(*job_id)) {
                    early.remember(*job_id);
                    remembered = true;
                }
            } else {
                auto& w = *tables_->writers[*i];
                std::lock_guard lock(w.mutex);
                if (!w.fd) continue;
                if (auto r = protocol::write_scheduler_frame_header(w.fd.get(), protocol::scheduler::Cancel{*job_id}, {});
                    !r)
                    LOG_WARN(kTarget, "[kestro] failed to forward cancel for {} to child {}: {}", *job_id, *i,
                             r.error().message());
            }
        }
        if (remembered) tables_->wake_dispatch();
    }
}

void PreforkRun::run() {
    ignore_sigpipe();
    if (pool_.stop_now_.load(std::memory_order_acquire)) {
        tables_->abandoned.store(true, std::memory_order_release);
        return;
    }
    if (pool_.app_path_.empty())
        LOG_WARN(kTarget,
                 "[kestro] prefork pool started without an app_path: its children load no tasks, so every job will "
                 "fail as not registered. Prefork children never use the task_registry given to the worker; they "
                 "import the application that app_path names (\"package.module:attribute\" or "
                 "\"path/to/file.py:attribute\", attribute task_registry by default)");
    // All children load the application at once; they are greeted in index order.
    std::vector<std::expected<PreforkChild, std::string>> launched;
    launched.reserve(tables_->size());
    for (std::size_t i = 0; i < tables_->size(); ++i)
        launched.push_back(launch_child(pool_.interpreter_, pool_.app_path_, pool_.claim_owner_));
    for (std::size_t i = 0; i < tables_->size(); ++i) start_child(i, std::move(launched[i]));
    std::size_t live = 0;
    for (auto& w : tables_->writers) {
        std::lock_guard lock(w->mutex);
        if (w->fd) ++live;
    }
    if (live == 0 && stop_begun()) {
        // Not a failed start: the worker stopped before any child was up. Its jobs stay unstarted.
        LOG_INFO(kTarget, "[kestro] the worker stopped before a prefork child had started");
        return;
    }
    if (live == 0) {
        LOG_ERROR(kTarget, "[kestro] no prefork children started, aborting");
        std::lock_guard lock(pool_.start_failure_mutex_);
        pool_.start_failure_ = fmt::format("no prefork child could start: {} (interpreter \"{}\", app_path \"{}\")",
                                           first_start_error_.value_or("unknown error"), pool_.interpreter_,
                                           pool_.app_path_);
        return;
    }
    LOG_INFO(kTarget, "[kestro] prefork pool running with {} children", live);

    auto [cancel_tx, cancel_rx] = Channel<std::string>::open(kCancelCapacity);
    {
        std::lock_guard lock(pool_.cancel_mutex_);
        pool_.cancel_sender_ = std::move(cancel_tx);
    }
    router_ = std::thread([this, rx = std::move(cancel_rx)]() mutable { route_cancels(std::move(rx)); });
    watchdog_ = std::thread(watchdog_loop, tables_, results_, watchdog_stop_);

    for (;;) {
        auto job = dispatch_.try_receive();
        const bool queued = job.has_value();
        // Waited for in slices, so that stop_now ends the wait without a job or the end of the stream.
        while (!job && job.error() == RecvError::Empty && !pool_.stop_now_.load(std::memory_order_acquire))
            job = dispatch_.receive_for(kDispatchLook);
        if (!job) {
            if (job.error() == RecvError::Empty) pool_.keep_unstarted(dispatch_);  // stop_now
            break;
        }
        if (pool_.stop_requested_.load(std::memory_order_acquire)) {
            pool_.keep_unstarted(dispatch_, std::move(*job));
            break;
        }
        // Every child is looked at before the first job of a burst, and before any job once a child's
        // output has ended; a job queued right behind the previous one goes out without a wait call per
        // child, which would hold back every child still waiting for its job in the burst.
        if (const bool ended = tables_->output_ended.exchange(false); ended || !queued) restart_dead_children();
        if (auto kept = dispatch_job(std::move(*job))) {
            pool_.keep_unstarted(dispatch_, std::move(*kept));
            break;
        }
    }
    shutdown();
}

void PreforkRun::shutdown() {
    {
        std::lock_guard lock(pool_.cancel_mutex_);
        pool_.cancel_sender_.reset();
    }
    stopping_.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < tables_->size() && !abandoned(); ++i) {
        auto& w = *tables_->writers[i];
        std::lock_guard lock(w.mutex);
        if (!w.fd) continue;
        (void)protocol::write_scheduler_frame_header(w.fd.get(), protocol::scheduler::Shutdown{}, {});
        LOG_INFO(kTarget, "[kestro] sent shutdown to prefork child {}", i);
    }
    // The watchdog keeps watching while the children finish their last jobs: a job past its deadline is
    // killed and reported as timed out during a drain as at any other time.
    await_exits();
    watchdog_stop_->store(true, std::memory_order_release);
    for (auto& w : tables_->writers) {
        std::lock_guard lock(w->mutex);
        w->fd.reset();
    }
    // Every child has exited: a reader still waiting has a pipe that another process holds open.
    if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
    for (auto& r : readers_) r.thread.join();
    readers_.clear();
    if (watchdog_.joinable()) watchdog_.join();
    if (router_.joinable()) router_.join();
}

// Waits for every child to exit, all within one grace period from now, and kills those still running
// at its end: each child gets the same grace, and the stop ends within it. A child's lock is taken for
// each look, not held through the wait, so that the watchdog can kill the child meanwhile. stop_now
// ends the wait at its next look: the children still running are killed and reaped then.
void PreforkRun::await_exits() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::size_t> waiting(tables_->size());
    for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i] = i;
    for (;;) {
        const bool now = pool_.stop_now_.load(std::memory_order_acquire);
        std::erase_if(waiting, [&](std::size_t i) {
            auto& c = *tables_->children[i];
            std::lock_guard lock(c.mutex);
            if (!c.process) return true;
            if (now) {
                kill_child(*c.process);
                return true;
            }
            if (!terminated_by_now(*c.process, start, kShutdownGrace)) return false;
            LOG_INFO(kTarget, "[kestro] prefork child {} exited", i);
            return true;
        });
        if (waiting.empty()) return;
        std::this_thread::sleep_for(kExitPoll);
    }
}

// ---- the pool ----

PreforkPool::PreforkPool(std::size_t children, std::string app_path, std::optional<std::string> claim_owner,
                         bool offer_steps)
    : app_path_(std::move(app_path)),
      interpreter_(interpreter_from_env()),
      claim_owner_(std::move(claim_owner)),
      children_(children),
      offer_steps_(offer_steps) {}

scheduler::PoolTask PreforkPool::start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) {
    auto run = std::make_shared<PreforkRun>(*this, std::move(dispatch), std::move(results));
    {
        std::lock_guard lock(run_mutex_);
        run_ = run;
    }
    return [run] {
        run->run();
        run->keep_unstarted();
    };
}

std::optional<std::string> PreforkPool::start_failure() const {
    std::lock_guard lock(start_failure_mutex_);
    return start_failure_;
}

void PreforkPool::request_stop() { stop_requested_.store(true, std::memory_order_release); }

void PreforkPool::stop_now() {
    std::shared_ptr<PreforkRun> run;
    {
        // Under the lock that start() registers a run under: a run either sees the flag as it begins or
        // is reached here.
        std::lock_guard lock(run_mutex_);
        stop_requested_.store(true, std::memory_order_release);
        stop_now_.store(true, std::memory_order_release);
        run = run_.lock();
    }
    if (run) run->let_go();
}

void PreforkRun::let_go() {
    tables_->abandoned.store(true, std::memory_order_release);
    for (auto& entry : tables_->children) {
        std::lock_guard lock(entry->mutex);
        if (entry->process && !entry->process->reaped() && entry->process->pid > 0)
            ::kill(entry->process->pid, SIGKILL);
    }
    tables_->wake_dispatch();
}

void PreforkPool::cancel(const std::string& job_id) {
    std::lock_guard lock(cancel_mutex_);
    if (!cancel_sender_) return;
    auto sent = cancel_sender_->try_send(job_id);
    if (!sent && sent.error().reason == SendError::Full)
        LOG_WARN(kTarget, "[kestro] prefork cancel channel full, dropping cancel for {}", job_id);
}

void PreforkPool::set_shared(std::shared_ptr<scheduler::LeaseTable> leases) {
    std::lock_guard lock(lease_mutex_);
    leases_ = std::move(leases);
}

std::shared_ptr<scheduler::LeaseTable> PreforkPool::leases() const {
    std::lock_guard lock(lease_mutex_);
    return leases_;
}

void PreforkPool::set_side_relay(std::shared_ptr<SideRelay> relay) {
    std::lock_guard lock(side_relay_mutex_);
    side_relay_ = std::move(relay);
}

void PreforkPool::set_step_relay(std::shared_ptr<StepRelay> relay) {
    std::lock_guard lock(step_relay_mutex_);
    step_relay_ = std::move(relay);
}

std::shared_ptr<SideRelay> PreforkPool::side_relay() const {
    std::lock_guard lock(side_relay_mutex_);
    return side_relay_;
}

std::shared_ptr<StepRelay> PreforkPool::step_relay() const {
    std::lock_guard lock(step_relay_mutex_);
    return step_relay_;
}

}  // namespace kestro::worker::prefork
