#pragma once
// Kills a child whose job ran past its time limit and reports the job as timed out.
#include <atomic>
#include <memory>
#include <thread>

#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/util/channel.hpp"
#include "core/worker/prefork/tables.hpp"

namespace kestro::worker::prefork {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{250};

// How long past its deadline a job whose answer has begun to arrive (bytes in the pipe, or a frame its
// reader holds) is left to its reader. An answer written whole is read in moments, also once this
// process resumes after being stopped; one still incomplete after this long never will be (its child
// froze or died mid-write, or keeps writing other frames), and the job is timed out like any other.
inline constexpr std::chrono::milliseconds kAnswerDeferral{2'000};

// Scans every 250 ms until `stop` is set, the result channel closes or the pool lets go of its jobs. A
// killed child's job of whose frame it had taken in any byte is reported timed out (`taken_in` told
// first); one it took in none of goes back uncounted (PoolTables::give_back).
void watchdog_loop(std::shared_ptr<PoolTables> tables, ChannelSender<JobResult> results,
                   std::shared_ptr<std::atomic<bool>> stop, scheduler::TakenIn taken_in);

}  // namespace kestro::worker::prefork
