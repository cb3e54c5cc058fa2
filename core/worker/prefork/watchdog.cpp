#include "core/worker/prefork/watchdog.hpp"

#include "core/scheduler/scheduler.hpp"
#include "core/util/log.hpp"

namespace kestro::worker::prefork {

namespace {
constexpr std::string_view kWatchdogTarget = "_kestro::prefork::watchdog";
}

void watchdog_loop(std::shared_ptr<PoolTables> tables, ChannelSender<JobResult> results,
                   std::shared_ptr<std::atomic<bool>> stop) {
    name_this_thread("kestro-prefork-watchdog");
    for (;;) {
        if (stop->load(std::memory_order_acquire)) return;
        std::this_thread::sleep_for(kWatchdogPeriod);
        if (stop->load(std::memory_order_acquire)) return;
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < tables->size(); ++i) {
            auto expired = tables->slots.take_if_expired(i, now);
            if (!expired) continue;
            LOG_WARN(kWatchdogTarget, "[kestro] prefork child {} exceeded {}ms timeout on job {}, killing", i,
                     expired->timeout_ms, expired->job_id);
            {
                auto& child = *tables->children[i];
                std::lock_guard lock(child.mutex);
                if (child.process) kill_child(*child.process);
            }
            tables->release_in_flight(i);
            const auto after = std::chrono::steady_clock::now();
            const auto wall = after > expired->dispatched_at
                                  ? std::chrono::duration_cast<std::chrono::nanoseconds>(after - expired->dispatched_at)
                                        .count()
                                  : 0;
            auto result = pool_failure(*expired, scheduler::timed_out_error(expired->timeout_ms),
                                       static_cast<std::uint64_t>(wall), true);
            if (!results.send(std::move(result))) return;
        }
    }
}

}  // namespace kestro::worker::prefork
