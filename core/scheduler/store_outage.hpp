// A run of calls of one kind (the poll loop's takes, the heartbeat) that the store failed: a server
// restarting or failing over, a write lock held past the busy wait. Its first failure is reported at
// once, its repeats 5 s into the run and then each time the run has doubled (at least once a minute),
// never once per call, and its end once, as the store answers again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestro::scheduler {

struct StoreOutage {
    // Read without the lock on every call the store answered: set only while a run of failures lasts.
    std::atomic<bool> failing{false};
    std::mutex mutex;
    std::uint32_t failures = 0;
    std::uint32_t unlogged = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point next_report;
};

// What a failure or an answer has to report: the run began, goes on, or ended.
struct OutageReport {
    enum class Kind { Began, Lasts, Ended } kind;
    std::uint32_t failures = 0;  // in the run so far
    std::uint32_t unreported = 0;  // since the last report
    double seconds = 0;  // since the run's first failure
};

std::optional<OutageReport> note_failed(StoreOutage& outage);
std::optional<OutageReport> note_answered(StoreOutage& outage);

// How long the poll loop waits before its next turn while takes fail: 100 ms, doubling with each failure,
// at most 5 s; nothing while the store answers.
std::optional<std::chrono::milliseconds> outage_backoff(StoreOutage& outage);

}  // namespace kestro::scheduler
