/*
 * Reads test delays from environment variables once, at construction, and blocks the thread of the
 * first held job until its marker file is gone.
 */
#include "core/scheduler/start_hold.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/util/log.hpp"

namespace kestro::scheduler {

StartHold::StartHold(const char* variable, const char* where) : where_(where) {
    if (const char* path = std::getenv(variable); path && *path) marker_ = path;
}

void StartHold::hold_once(const std::string& job_id) {
    // Stays set for good, even if the rename below fails, so later jobs pass straight through.
    if (held_.exchange(true)) return;
    {
        // Written whole under another name, then renamed: a test that sees the file sees the id.
        const std::string written = *marker_ + ".part";
        // The temporary stream closes as this statement ends, so the id is flushed before the
        // rename.
        std::ofstream(written) << job_id << '\n';
        if (std::rename(written.c_str(), marker_->c_str()) != 0) return;
    }
    LOG_WARN(log::kScheduler, "holding job {} {} until {} is removed", job_id, where_, *marker_);
    while (::access(marker_->c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TakeLag::TakeLag(const char* variable) {
    // Text without a leading number parses as 0, meaning no lag; "250ms" gives 250.
    if (const char* ms = std::getenv(variable); ms && *ms) lag_ms_ = std::strtoll(ms, nullptr, 10);
    if (const char* n = std::getenv("KESTRO_TEST_TAKE_LAPSES"); n && *n) lapses_left_ = std::strtoll(n, nullptr, 10);
}

}  // namespace kestro::scheduler
