#include "core/worker/prefork/watchdog.hpp"

#include <poll.h>

#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/scheduler.hpp"
#include "core/util/log.hpp"

namespace kestro::worker::prefork {

namespace {

constexpr std::string_view kWatchdogTarget = "_kestro::prefork::watchdog";

// Whether child i has answered and its answer waits to be handled, in its pipe or in its reader: the
// reader judges it by when the attempt ended. A child that finished in time while this process was
// stopped must not be killed as late when the process resumes. The pipe is looked at first: its bytes
// leave it only once the reader has said it is answering.
bool answer_waiting(PoolTables& tables, std::size_t i) {
    auto& child = *tables.children[i];
    std::lock_guard lock(child.mutex);
    if (child.output_fd >= 0) {
        pollfd p{.fd = child.output_fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return true;
    }
    return child.answering && child.answering->load();
}

}  // namespace

void watchdog_loop(std::shared_ptr<PoolTables> tables, ChannelSender<JobResult> results,
                   std::shared_ptr<std::atomic<bool>> stop, scheduler::TakenIn taken_in) {
    name_this_thread("kestro-prefork-watchdog");
    // Per slot: the dispatch whose answer the watchdog has been waiting for past its deadline, and since
    // when it first saw it waiting (measured from then, not from the deadline: a process resumed long
    // after it still gives a whole answer its moment).
    struct Deferral {
        std::string job_id;
        Instant dispatched_at;
        Instant since;
    };
    std::vector<std::optional<Deferral>> deferred(tables->size());
    auto stopped = [&] {
        return stop->load(std::memory_order_acquire) || tables->abandoned.load(std::memory_order_acquire);
    };
    for (;;) {
        if (stopped()) return;
        std::this_thread::sleep_for(kWatchdogPeriod);
        if (stopped()) return;
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < tables->size(); ++i) {
            if (!tables->slots.expired(i, now)) {
                deferred[i].reset();
                continue;
            }
            if (answer_waiting(*tables, i)) {
                auto a = tables->slots.snapshot(i);
                if (!a) continue;
                auto& d = deferred[i];
                if (!d || d->job_id != a->job_id || d->dispatched_at != a->dispatched_at)
                    d = Deferral{a->job_id, a->dispatched_at, now};
                if (now - d->since < kAnswerDeferral) continue;
                LOG_WARN(kWatchdogTarget,
                         "[kestro] prefork child {} began an answer for job {} and did not finish it within {}ms "
                         "past the job's time limit",
                         i, a->job_id, kAnswerDeferral.count());
            }
            deferred[i].reset();
            auto expired = tables->slots.take_if_expired(i, now);
            if (!expired) continue;
            LOG_WARN(kWatchdogTarget, "[kestro] prefork child {} exceeded {}ms timeout on job {}, killing", i,
                     expired->timeout_ms, expired->job_id);
            std::uint64_t generation;
            {
                auto& child = *tables->children[i];
                std::lock_guard lock(child.mutex);
                if (child.process) kill_child(*child.process);
                generation = child.generation;
            }
            // Closed before the child counts as free: no job is written to the child just killed. What the
            // dead child left in its pipe says whether it ever had the job.
            bool had_it = true;
            {
                auto& w = *tables->writers[i];
                std::lock_guard lock(w.mutex);
                if (w.generation == generation) tables->close_writer_locked(w);
                had_it = tables->reached_locked(w, *expired);
            }
            tables->release_in_flight(i);
            if (!had_it) {
                if (tables->abandoned.load(std::memory_order_acquire)) return;
                LOG_WARN(kWatchdogTarget,
                         "[kestro] prefork child {} had taken in none of the frame of job {}; the job goes back to the "
                         "store uncounted",
                         i, expired->job_id);
                if (expired->job) tables->give_back(*expired->job);
                continue;
            }
            if (taken_in && !expired->taken_in) taken_in(expired->job_id, expired->retry_count);
            const auto after = std::chrono::steady_clock::now();
            const auto wall = after > expired->dispatched_at
                                  ? std::chrono::duration_cast<std::chrono::nanoseconds>(after - expired->dispatched_at)
                                        .count()
                                  : 0;
            // A job of a pool that let go of its jobs meanwhile stays claimed, as the others.
            if (tables->abandoned.load(std::memory_order_acquire)) return;
            auto result = pool_failure(*expired, scheduler::timed_out_error(expired->timeout_ms),
                                       static_cast<std::uint64_t>(wall), true);
            if (!send_result(*tables, results, std::move(result))) return;
        }
    }
}

}  // namespace kestro::worker::prefork
