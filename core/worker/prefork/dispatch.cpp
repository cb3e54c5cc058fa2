// Dispatch: the pool task's loop hands each job of the dispatch channel to an idle child that has said
// hello, and the cancel router forwards cancels to the child that runs the job.
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "core/protocol/frame_codec.hpp"
#include "core/protocol/step_snapshot.hpp"
#include "core/scheduler/start_check.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/clock.hpp"
#include "core/worker/prefork/run.hpp"
#include "core/worker/prefork/watchdog.hpp"

namespace kestro::worker::prefork {

namespace {

constexpr std::size_t kCancelCapacity = 1024;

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

}  // namespace

void PreforkRun::run() {
    ignore_sigpipe();
    // The pool task's store calls (a start check's reads) give up once a stop is asked: the children's
    // shutdown never waits for the store.
    const CallBound bound(&pool_.stop_requested_);
    if (pool_.stop_now_.load(std::memory_order_acquire)) {
        tables_->abandoned.store(true, std::memory_order_release);
        return;
    }
    if (pool_.app_path_.empty())
        LOG_WARN(kPoolTarget,
                 "[kestro] prefork pool started without an app_path: its children load no tasks, so every job will "
                 "fail as not registered. Prefork children never use the task_registry given to the worker; they "
                 "import the application that app_path names (\"package.module:attribute\" or "
                 "\"path/to/file.py:attribute\", attribute task_registry by default)");

    auto [cancel_tx, cancel_rx] = Channel<std::string>::open(kCancelCapacity);
    {
        std::lock_guard lock(pool_.cancel_mutex_);
        pool_.cancel_sender_ = std::move(cancel_tx);
    }
    router_ = std::thread([this, rx = std::move(cancel_rx)]() mutable { route_cancels(std::move(rx)); });
    watchdog_ = std::thread(watchdog_loop, tables_, results_, watchdog_stop_,
                            scheduler::TakenIn([this](const std::string& job_id, std::int32_t attempt) {
                                pool_.taken_in(job_id, attempt);
                            }));
    writer_ = std::thread([this] { writer_loop(); });
    // All children load the application at once and are greeted side by side; each takes jobs as soon as
    // it has said hello.
    for (std::size_t i = 0; i < tables_->size(); ++i) {
        first_start_[i] = true;
        ++first_starts_pending_;
        begin_start(i);
    }

    std::optional<Job> waiting;
    for (;;) {
        look_after_children();
        settle_given_back();
        if (start_failed_) {
            pool_.keep_unstarted(dispatch_);
            break;
        }
        // From the stop's beginning no body starts: what waits for a child goes back below.
        if (stop_begun()) break;
        std::optional<Job> job;
        bool from_channel = false;
        if (!redispatch_.empty()) {
            job = std::move(redispatch_.front());
            redispatch_.pop_front();
        } else {
            auto received = dispatch_.try_receive();
            // Waited for in slices, so that stop_now, a stop asked for and the children are looked at
            // without a job or the end of the stream.
            while (!received && received.error() == RecvError::Empty && !pool_.stop_now_.load(std::memory_order_acquire) &&
                   !stop_begun()) {
                received = dispatch_.receive_for(kDispatchLook);
                if (!received && received.error() == RecvError::Empty) {
                    look_after_children();
                    settle_given_back();
                    if (start_failed_ || !redispatch_.empty()) break;
                }
            }
            if (!received) continue;  // looked at again above: a stop, a failed start, a job to send again
            job = std::move(*received);
            from_channel = true;
        }
        auto kept = dispatch_job(std::move(*job));
        if (from_channel) settled_.fetch_add(1, std::memory_order_acq_rel);
        if (kept) {
            waiting = std::move(kept);
            break;
        }
    }
    if (!start_failed_) return_unplaced(std::move(waiting));
    shutdown();
}

void PreforkRun::return_unplaced(std::optional<Job> waiting) {
    std::vector<Job> jobs;
    if (waiting) jobs.push_back(std::move(*waiting));
    for (auto& job : redispatch_) jobs.push_back(std::move(job));
    redispatch_.clear();
    // Closed first, so that a send made meanwhile fails at the sender (which gives its job back itself).
    dispatch_.close();
    while (auto queued = dispatch_.try_receive()) {
        jobs.push_back(std::move(*queued));
        settled_.fetch_add(1, std::memory_order_acq_rel);
    }
    for (auto& job : jobs) tables_->give_back(std::move(job));
    settle_given_back();
}

// An idle child with a live writer, lowest index first; waits while every live child is busy, or while
// none has said hello yet (its start or restart still going on), unless the job is cancelled or a stop
// begins meanwhile.
PreforkRun::Choice PreforkRun::choose_child(const std::string& job_id) {
    for (;;) {
        look_after_children();
        settle_given_back();
        std::unique_lock lock(tables_->idle_mutex);
        if (stop_begun() || start_failed_) return Choice{.stopped = true};
        {
            auto& early = tables_->early_cancels;
            std::lock_guard gate(early.gate);
            if (early.pending(job_id)) return Choice{std::nullopt, true};
        }
        for (std::size_t i = 0; i < tables_->size(); ++i)
            if (tables_->in_flight[i].load() == 0 && tables_->writable(i)) return Choice{i};
        tables_->idle.wait_for(lock, kDispatchLook);
    }
}

void PreforkRun::report_cancelled_early(const Job& job) {
    LOG_INFO(kPoolTarget, "[kestro] job {} was cancelled before a prefork child took it", job.id);
    report(JobResult{JobResult::Cancelled{job.id, job.task_name, 0, job.retry_count}});
}

// A frame the child would refuse to read must not be written: the child would stop reading its pipe and
// be killed, and the job would fail with a misleading error. Sending it again cannot succeed, so the
// job is failed for good and the child is left as it was.
void PreforkRun::refuse_unsendable(const SlotAssignment& assignment, const std::string& why) {
    LOG_ERROR(kPoolTarget, "[kestro] not dispatching job {}: {}", assignment.job_id, why);
    auto result = pool_failure(assignment, why, 0);
    std::get<JobResult::Failure>(result.kind).should_retry = false;
    report(std::move(result));
}

scheduler::StartVerdict PreforkRun::take_start(const Job& job, std::int64_t checked_at) {
    auto take = pool_.start_taker();
    return take ? take(job, checked_at) : scheduler::StartVerdict::Start;
}

void PreforkRun::report_unstarted(scheduler::StartVerdict verdict, const Job& job,
                                  std::optional<std::uint64_t> epoch) {
    if (auto unstarted = scheduler::unstarted_outcome(verdict, job)) {
        unstarted->stamp(job.retry_count, epoch);
        report(std::move(*unstarted));
    }
}

bool PreforkRun::started(const Job& job, std::int64_t checked_at, const SlotAssignment& assignment) {
    const auto verdict = take_start(job, checked_at);
    report_unstarted(verdict, job, assignment.epoch);
    return verdict == scheduler::StartVerdict::Start;
}

std::optional<Job> PreforkRun::dispatch_job(Job job) {
    for (;;) {
        auto handed = hand_to_child(std::move(job));
        if (handed.how == Handed::How::Settled) return std::nullopt;
        if (handed.how == Handed::How::Kept) return std::move(handed.job);
        // Its child died since it was chosen: the job never reached it, so it never ran: no attempt, no
        // event. It goes back to the store under its claim, or, for a pool without a store behind it, to a
        // live child.
        if (abandoned()) return std::nullopt;
        if (pool_.hands_back() || stop_begun()) {
            tables_->give_back(std::move(*handed.job));
            settle_given_back();
            return std::nullopt;
        }
        job = std::move(*handed.job);
    }
}

PreforkRun::Handed PreforkRun::hand_to_child(Job job) {
    if (job.payload.size() > protocol::MAX_FRAME_PAYLOAD_BYTES) {
        SlotAssignment assignment{.job_id = job.id,
                                  .task_name = job.task_name,
                                  .timeout_ms = job.timeout_ms,
                                  .retry_count = job.retry_count,
                                  .max_retries = job.max_retries};
        if (auto leases = pool_.leases()) assignment.epoch = leases->epoch(job.id);
        if (!started(job, now_ms(), assignment)) return {};
        refuse_unsendable(assignment,
                          fmt::format("the payload of job {} is {} bytes, over the {} byte frame limit, so it cannot "
                                      "be sent to a prefork child",
                                      job.id, job.payload.size(), protocol::MAX_FRAME_PAYLOAD_BYTES));
        return {};
    }
    auto choice = choose_child(job.id);
    if (choice.stopped) return {Handed::How::Kept, std::move(job)};
    if (choice.cancelled) {
        {
            auto& early = tables_->early_cancels;
            std::lock_guard gate(early.gate);
            early.take(job.id);
        }
        report_cancelled_early(job);
        return {};
    }
    auto chosen = choice.child;
    // Asked once a child is free, so that the time the job waited for one counts.
    std::int64_t checked_at = now_ms();
    const auto verdict = pool_.check_start(job);
    if (verdict == scheduler::StartVerdict::Superseded) return {};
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
    if (verdict != scheduler::StartVerdict::Start) {
        report_unstarted(verdict, job, assignment.epoch);
        return {};
    }
    pool_.hold_after_start_check(job);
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
            if (!started(job, checked_at, assignment)) return {};
            LOG_ERROR(kPoolTarget, "[kestro] not dispatching job {}: its committed steps could not be read ({})", job.id,
                      *step_text);
            report(pool_failure(assignment,
                                fmt::format("the steps job {} already committed could not be read, so it was not "
                                            "dispatched: {}",
                                            job.id, *step_text),
                                0));
            return {};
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
        if (!started(job, checked_at, assignment)) return {};
        refuse_unsendable(assignment, fmt::format("the job frame of job {} has a header of {} bytes, over the {} byte "
                                                  "header limit, so it cannot be sent to a prefork child",
                                                  job.id, header_bytes, protocol::MAX_FRAME_HEADER_BYTES));
        return {};
    }
    // The job's frames, whole, and the job kept for a give-back (without its payload when a store takes
    // it back: the payload is only needed to run it again here). Made before the start gate, which a
    // stop's ask waits for.
    std::string bytes;
    if (snapshot) {
        bytes = protocol::encode_header(protocol::SchedulerMessage{protocol::scheduler::JobSteps{job.id, snapshot->size()}});
        bytes += '\n';
        bytes.append(snapshot->begin(), snapshot->end());
    }
    bytes += protocol::encode_header(protocol::SchedulerMessage{frame});
    bytes += '\n';
    bytes.append(job.payload.begin(), job.payload.end());
    // From the stop's check to the frame queued on the child's input, under the gate that request_stop
    // waits for: as the stop's ask returns, a job is either on its child already or goes back, and no frame
    // is begun after it. Nothing under it waits for the worker (the time-out below is reported after it).
    std::unique_lock start_gate(pool_.start_gate_);
    // The take below reads the store again when the check has gone stale meanwhile (a big frame made, steps
    // read) or the deadline has passed: that read is made before the gate, which a stop's ask waits for, so
    // that the ask never waits for the store. Once more at most: a take that still needs it then reads under
    // the gate (its deadline passed in between).
    for (int rechecks = 0; rechecks < 2 && !stop_begun(); ++rechecks) {
        if (const auto now = now_ms(); !scheduler::start_check_stale(checked_at, now) && !attempt_past_deadline(job, now))
            break;
        start_gate.unlock();
        const auto again = pool_.check_start(job);
        if (again == scheduler::StartVerdict::Superseded) return {};
        if (again != scheduler::StartVerdict::Start) {
            report_unstarted(again, job, assignment.epoch);
            return {};
        }
        checked_at = now_ms();
        start_gate.lock();
    }
    // A stop that began while the job waited here (held after its check, say) starts no body: the job
    // goes back with the others waiting for a child.
    if (stop_begun()) return {Handed::How::Kept, std::move(job)};
    // The job starts as it takes the child's slot: from there on the watchdog ends it at its deadline.
    // Until here it is the worker's reap's to end as timed out before it started, while it waited here,
    // for a child or in the dispatch channel; then it is dropped.
    if (const auto verdict = take_start(job, checked_at); verdict != scheduler::StartVerdict::Start) {
        start_gate.unlock();
        report_unstarted(verdict, job, assignment.epoch);
        return {};
    }
    if (pool_.hands_back()) job.payload = Bytes{};
    assignment.job = std::make_shared<const Job>(job);
    bool cancelled = false;
    bool queued = false;
    {
        // The slot is filled and the frames queued under the gate, so the router either finds the job on
        // its child (its cancel queued behind the frame), or its cancel is already here.
        auto& early = tables_->early_cancels;
        std::lock_guard gate(early.gate);
        cancelled = early.take(job.id);
        if (!cancelled) {
            auto& w = *tables_->writers[i];
            std::lock_guard lock(w.mutex);
            // Its child may have died since it was chosen: the death closed the writer.
            if (w.fd && !w.broken) {
                assignment.generation = w.generation;
                assignment.frame_start = w.queued;
                assignment.frame_end = w.queued + bytes.size();
                tables_->slots.replace(i, assignment);
                // Counted before the frame goes out: a fast child can answer, and its reader release the
                // count, before the write returns; counting afterwards would leave the child busy forever.
                tables_->in_flight[i].fetch_add(1);
                queued = tables_->queue_locked(w, std::move(bytes)).has_value();
            }
        }
    }
    start_gate.unlock();
    if (cancelled) {
        report_cancelled_early(job);
        return {};
    }
    // The writer thread writes what the pipe could not take yet, and marks the frame taken in.
    if (queued) {
        tables_->wake_writer();
        return {};
    }
    LOG_WARN(kPoolTarget, "[kestro] could not send job {} to prefork child {}: it has no live input; it did not "
             "start there", job.id, i);
    return {Handed::How::Undelivered, std::move(job)};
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
            } else if (!tables_->send(*i, protocol::scheduler::Cancel{*job_id})) {
                LOG_WARN(kPoolTarget, "[kestro] could not forward the cancel of {} to prefork child {}: it has no live "
                         "input", *job_id, *i);
            }
        }
        if (remembered) tables_->wake_dispatch();
    }
}

}  // namespace kestro::worker::prefork
