/*
 * Condenses a stream of failed and answered store calls into occasional reports and a wait time,
 * all kept in one StoreOutage. note_failed opens or extends a run, note_answered closes it by
 * zeroing failures, and outage_backoff derives a delay from the count. The failing flag only
 * spares the lock; failures, read under the mutex, decides.
 */
#include "core/scheduler/store_outage.hpp"

#include <algorithm>
#include <utility>

namespace kestro::scheduler {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFirstRepeatReport{5};
constexpr std::chrono::seconds kMaxReportGap{60};

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::optional<OutageReport> note_failed(StoreOutage& outage) {
    const auto now = Clock::now();
    std::lock_guard lock(outage.mutex);
    if (outage.failures++ == 0) {
        outage.since = now;
        outage.next_report = now + kFirstRepeatReport;
        outage.unlogged = 0;
        outage.failing.store(true, std::memory_order_release);
        return OutageReport{OutageReport::Kind::Began, 1, 1, 0};
    }
    ++outage.unlogged;
    if (now < outage.next_report) return std::nullopt;
    const auto lasted = now - outage.since;
    // The next gap equals the run's length so far, up to 60 s. With calls failing at those
    // moments, repeats fall at 5, 10, 20, 40, 80 and 140 s.
    outage.next_report = now + std::min<Clock::duration>(lasted, kMaxReportGap);
    return OutageReport{OutageReport::Kind::Lasts, outage.failures, std::exchange(outage.unlogged, 0),
                        seconds_between(outage.since, now)};
}

std::optional<OutageReport> note_answered(StoreOutage& outage) {
    if (!outage.failing.load(std::memory_order_acquire)) return std::nullopt;
    const auto now = Clock::now();
    std::lock_guard lock(outage.mutex);
    // Another thread may have ended the run between the flag check and the lock; without this its
    // end would be reported twice.
    if (outage.failures == 0) return std::nullopt;
    outage.failing.store(false, std::memory_order_release);
    return OutageReport{OutageReport::Kind::Ended, std::exchange(outage.failures, 0), 0,
                        seconds_between(outage.since, now)};
}

std::optional<std::chrono::milliseconds> outage_backoff(StoreOutage& outage) {
    if (!outage.failing.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(outage.mutex);
    if (outage.failures == 0) return std::nullopt;
    // One failure gives 100 ms, four give 800, seven give 6400, cut to 5000. Stopping at 6 keeps
    // the shift in range however long the run gets.
    const auto shift = std::min<std::uint32_t>(outage.failures - 1, 6);
    return std::min(std::chrono::milliseconds(100) * (1 << shift), std::chrono::milliseconds(5'000));
}

}  // namespace kestro::scheduler
