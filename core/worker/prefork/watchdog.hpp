#pragma once
// Kills a child whose job ran past its time limit and reports the job as timed out.
#include <atomic>
#include <memory>
#include <thread>

#include "core/scheduler/job_result.hpp"
#include "core/util/channel.hpp"
#include "core/worker/prefork/tables.hpp"

namespace kestro::worker::prefork {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{250};

// Scans every 250 ms until `stop` is set or the result channel closes.
void watchdog_loop(std::shared_ptr<PoolTables> tables, ChannelSender<JobResult> results,
                   std::shared_ptr<std::atomic<bool>> stop);

}  // namespace kestro::worker::prefork
