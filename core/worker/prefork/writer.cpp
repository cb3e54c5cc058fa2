// Writing to the children: every frame goes through the child's outbox, written as far as its pipe takes
// it by whoever queues it and then by the writer thread, which polls the pipes. A child that reads
// nothing (frozen, or a thread its last task left holds the interpreter) fills its own pipe and holds back
// no other child's jobs or cancels, and no stop. The writer thread also learns when each job frame has
// been taken in whole (its start event is raised then), and kills a child that has taken in nothing of its
// frame for kTakeInBound: that job goes back uncounted.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/worker/prefork/run.hpp"

namespace kestro::worker::prefork {

namespace {

// How often a job frame written and not yet taken in is looked at: a child reading its input takes a
// frame in within moments, so this is how late its start event may come at most (its answer, whichever
// is first, raises it too).
constexpr std::chrono::milliseconds kTakeInLook{20};

void drain_wake(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

void PreforkRun::writer_loop() {
    name_this_thread("kestro-prefork-writer");
    std::vector<pollfd> fds;
    std::vector<std::size_t> polled;
    for (;;) {
        if (writer_stop_.load(std::memory_order_acquire) || abandoned()) return;
        fds.clear();
        polled.clear();
        fds.push_back(pollfd{.fd = tables_->writer_wake_read.get(), .events = POLLIN, .revents = 0});
        bool broken = false;
        bool taking_in = false;
        for (std::size_t i = 0; i < tables_->size(); ++i) {
            auto& w = *tables_->writers[i];
            std::lock_guard lock(w.mutex);
            if (!w.fd) continue;
            broken = broken || w.broken;
            if (!w.broken && !w.outbox.empty()) {
                fds.push_back(pollfd{.fd = w.fd.get(), .events = POLLOUT, .revents = 0});
                polled.push_back(i);
            }
        }
        for (std::size_t i = 0; i < tables_->size() && !taking_in; ++i)
            if (auto a = tables_->slots.snapshot(i); a && !a->taken_in) taking_in = true;
        const int timeout = broken ? 0 : taking_in ? static_cast<int>(kTakeInLook.count()) : -1;
        const int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            LOG_ERROR(kPoolTarget, "[kestro] prefork writer: poll failed: {}", std::strerror(errno));
            std::this_thread::sleep_for(kTakeInLook);
        }
        if (fds[0].revents != 0) drain_wake(fds[0].fd);
        if (writer_stop_.load(std::memory_order_acquire) || abandoned()) return;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (fds[k + 1].revents == 0) continue;
            auto& w = *tables_->writers[polled[k]];
            std::lock_guard lock(w.mutex);
            // A pipe whose child has gone reports an error: the write says which.
            if (w.fd && w.fd.get() == fds[k + 1].fd) tables_->flush_locked(w);
        }
        look_at_take_ins();
    }
}

void PreforkRun::look_at_take_ins() {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < tables_->size(); ++i) {
        std::optional<SlotAssignment> counted;
        struct Failing {
            std::uint64_t generation;
            std::string why;
            bool stalled;  // killed for not taking its frame in, rather than for a broken input
            std::string job_id;
        };
        std::optional<Failing> failing;
        {
            auto& w = *tables_->writers[i];
            std::lock_guard lock(w.mutex);
            if (!w.fd) continue;
            auto a = tables_->slots.snapshot(i);
            if (w.broken) {
                failing = Failing{w.generation,
                                  a ? fmt::format("its input is closed (job {} was being sent to it)", a->job_id)
                                    : std::string("its input is closed"),
                                  false, {}};
            } else if (a && !a->taken_in && a->generation == w.generation) {
                if (tables_->taken_in_locked(w, *a)) {
                    counted = tables_->slots.mark_taken_in(i, a->job_id, a->generation);
                    w.progress_seen = w.consumed;
                } else {
                    // Looked at while the frame is still being written too: a large one takes a while.
                    if (const auto consumed = tables_->consumed_locked(w); consumed > w.progress_seen) {
                        w.progress_seen = consumed;
                        w.progress_at = now;
                    }
                    if (now - std::max(a->dispatched_at, w.progress_at) >= kTakeInBound)
                        failing = Failing{w.generation,
                                          fmt::format("it took in nothing of the frame of job {} for {}ms", a->job_id,
                                                      kTakeInBound.count()),
                                          true, a->job_id};
                }
            }
        }
        if (counted) pool_.taken_in(counted->job_id, counted->retry_count);
        if (failing) {
            if (failing->stalled) stall_hold_.hold(failing->job_id);
            fail_child(i, failing->generation, failing->why, failing->stalled);
        }
    }
}

void PreforkRun::fail_child(std::size_t i, std::uint64_t generation, const std::string& why, bool stalled) {
    std::optional<SlotAssignment> left;
    {
        auto& w = *tables_->writers[i];
        std::lock_guard lock(w.mutex);
        if (w.generation != generation || !w.fd) return;
        // Judged again under the lock the kill is made under: the writer thread may have been held up
        // since its look (a loaded machine), while the child went on reading, or took the whole frame in
        // and began the job.
        if (stalled) {
            const auto a = tables_->slots.snapshot(i);
            if (!a || tables_->taken_in_locked(w, *a) || tables_->consumed_locked(w) > w.progress_seen)
                return;
        }
        {
            auto& c = *tables_->children[i];
            std::lock_guard child_lock(c.mutex);
            // Reaping is left to its reader and the pool task, under the child's lock.
            if (c.generation == generation && c.process && !c.process->reaped() && c.process->pid > 0)
                ::kill(c.process->pid, SIGKILL);
        }
        tables_->close_writer_locked(w);
        // A job it had is its reader's to report once the output ends; one it never had is taken back here,
        // under the writer lock, as the reader would. Killed for stalling on its frame, the child never had
        // a job it had not taken in whole; one whose input broke (it died, or closed it) had any job it took
        // in a byte of.
        if (auto a = tables_->slots.snapshot(i);
            a && !(stalled ? tables_->taken_in_locked(w, *a) : tables_->reached_locked(w, *a)))
            left = tables_->slots.take_if_job(i, a->job_id);
    }
    LOG_WARN(kPoolTarget, "[kestro] prefork child {} killed: {}; it is restarted", i, why);
    if (!left) return;
    tables_->release_in_flight(i);
    settle_left_job(i, std::move(*left), false, {}, 0);
}

void PreforkRun::settle_left_job(std::size_t i, SlotAssignment left, bool had_it, const std::string& error,
                                 std::uint64_t wall_ns) {
    // Killed by stop_now: the job stays claimed for the store's recovery.
    if (abandoned()) return;
    if (had_it) {
        // Its start event comes before its ending, as for a job taken in whole.
        pool_.taken_in(left.job_id, left.retry_count);
        (void)send_result(*tables_, results_, pool_failure(left, error, wall_ns));
        return;
    }
    LOG_WARN(kPoolTarget,
             "[kestro] prefork child {} never took in the frame of job {} (none of it, or it stalled on it); the "
             "job goes back to the store uncounted",
             i, left.job_id);
    if (left.job) tables_->give_back(*left.job);
}

void PreforkRun::settle_given_back() {
    for (auto& job : tables_->take_given_back()) {
        // A stop cut short hands nothing back itself: the worker does, once the pool has ended.
        if (abandoned()) {
            pool_.keep_unstarted_job(std::move(job));
            continue;
        }
        // At a stop the worker hands them back as they come (its stop takes them from the pool's unstarted
        // list): a store slow or away then holds back neither the children's shutdown nor their grace.
        if (stop_begun() || ending_.load(std::memory_order_acquire)) {
            pool_.keep_unstarted_job(std::move(job));
            continue;
        }
        if (!pool_.hand_back(job, scheduler::HandBackWhy::Undelivered)) redispatch_.push_back(std::move(job));
    }
}

}  // namespace kestro::worker::prefork
