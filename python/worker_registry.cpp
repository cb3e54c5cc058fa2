#include "python/worker_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/scheduler/scheduler.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "python/call_frame.hpp"
#include "python/interpreter_exit.hpp"
#include "python/process_mark.hpp"

namespace kestro::py {
namespace {

// Who holds a row: nobody any more, a live process this one can see, or one it cannot tell dead.
enum class Holder { Gone, LiveHere, OtherNamespace, Untold, Elsewhere };

Holder judge(const WorkerRecord& row, const WorkerRegistration& self, const std::optional<WorkerIdentity>& earlier) {
    // An earlier run_worker call of this very process registered it: its own to take back.
    if (earlier && is_registration(row, *earlier)) return Holder::Gone;
    if (!row.hostname || row.hostname != self.hostname || !row.pid) return Holder::Elsewhere;
    // A pid tells something only in the pid namespace it was taken in, and only with the holder's start.
    const auto theirs = mark_of_version(row.sdk_version);
    const auto own = mark_of_version(self.sdk_version);
    if (!theirs || !own) return Holder::Untold;
    if (!theirs->same_pid_namespace(*own)) return Holder::OtherNamespace;
    switch (pid_holds(*row.pid, theirs->start)) {
        case PidHolds::Gone: return Holder::Gone;
        case PidHolds::Untold: return Holder::Untold;
        case PidHolds::Same: break;
    }
    // This very process registered it (an earlier run_worker call): its own to take back.
    if (row.pid == self.pid && theirs->start == own->start) return Holder::Gone;
    return Holder::LiveHere;
}

std::string described(const WorkerRecord& row) {
    const double ago = static_cast<double>(saturating_sub(now_ms(), row.last_heartbeat)) / 1000.0;
    return fmt::format("host {}, pid {}, last stamped {:.1f} s ago", row.hostname.value_or("unknown"),
                       row.pid ? std::to_string(*row.pid) : std::string("unknown"), ago);
}

std::string holder_named(const WorkerRecord& row, Holder holder, const WorkerRegistration& self) {
    switch (holder) {
        case Holder::OtherNamespace:
            return fmt::format("a process in another pid namespace ({}; this process is in {})",
                               pid_namespace_name(*mark_of_version(row.sdk_version)),
                               pid_namespace_name(*mark_of_version(self.sdk_version)));
        case Holder::Untold: {
            const auto theirs = mark_of_version(row.sdk_version);
            return theirs ? fmt::format("a process on this host (pid namespace {}) whose pid this process cannot check",
                                        pid_namespace_name(*theirs))
                          : std::string("a process on this host whose registration names no pid namespace");
        }
        case Holder::Gone: return "processes on this host that registered under it one after another";
        default: return "a process on another host";
    }
}

// The registry is the store's, not a namespace's: a holder may run in any namespace of the store.
std::string ids_per_store(const std::optional<std::string>& queue_namespace) {
    return fmt::format("worker ids are one per store, across namespaces; this worker's namespace is {}",
                       queue_namespace ? fmt::format("'{}'", *queue_namespace) : std::string("none"));
}

[[noreturn]] void refuse(const WorkerRecord& row, Holder holder, const WorkerRegistration& self,
                         const std::optional<std::string>& queue_namespace) {
    if (holder == Holder::LiveHere)
        raise(PyExc_RuntimeError,
              fmt::format("worker id '{}' is held by another live process ({}): wait for that process to stop (a "
                          "stopped worker keeps its id while work of its attempts still runs), or start this worker "
                          "under another worker_id ({})",
                          row.worker_id, described(row), ids_per_store(queue_namespace)));
    // The id frees once the holder's stamp is older than the window, unless it stamps again.
    const std::int64_t frees_in = std::max<std::int64_t>(
        0, saturating_sub(row.last_heartbeat + scheduler::kLiveWorkerWindowMs, now_ms()));
    raise(PyExc_RuntimeError,
          fmt::format("worker id '{}' is held by {} ({}), which cannot be told dead from here: wait until the id "
                      "frees, in {:.0f} s if that process stamps it no more (its id is free {} s after its last "
                      "stamp), or start this worker under another worker_id ({})",
                      row.worker_id, holder_named(row, holder, self), described(row),
                      std::ceil(static_cast<double>(frees_in) / 1000.0), scheduler::kLiveWorkerWindowMs / 1000,
                      ids_per_store(queue_namespace)));
}

WorkerIdentity identity_of_row(const WorkerRecord& row) {
    return WorkerIdentity{row.worker_id, row.hostname, row.pid, row.started_at};
}

std::mutex running_mutex;
std::set<std::string> running_ids;

}  // namespace

bool register_worker_id(Storage& storage, const WorkerRegistration& registration, std::int64_t started_at,
                        const std::optional<WorkerIdentity>& earlier, const std::optional<std::string>& queue_namespace,
                        StartUpCalls& start_up) {
    // A write that fails is tried again: a worker that runs without its registry row is taken for dead
    // by every other worker's recovery.
    constexpr int kStoreAttempts = 3;
    // A holder found gone is taken over only while its row is still the one found: one written in
    // between is judged again.
    constexpr int kJudgements = 3;
    std::optional<WorkerIdentity> replacing;
    int failures = 0;
    int judged = 0;
    for (;;) {
        auto written = start_up.run([&] {
            return storage.register_worker_unless_held(
                registration, started_at, saturating_sub(now_ms(), scheduler::kLiveWorkerWindowMs), replacing);
        });
        if (written && !*written) return true;
        // Neither a failure nor another holder is worth a word once the stop was asked: nothing was written.
        if (start_up.stop_asked()) return false;
        if (!written) {
            ++failures;
            LOG_WARN(log::kPyWorker, "[kestro] worker registration failed (attempt {} of {}): {}", failures,
                     kStoreAttempts, written.error().message());
            if (failures == kStoreAttempts) raise_queue_error(written.error());
            if (!start_up.pause(failures * std::chrono::milliseconds(200))) return false;
            continue;
        }
        const WorkerRecord& row = **written;
        const Holder holder = judge(row, registration, earlier);
        if (holder != Holder::Gone || ++judged == kJudgements) refuse(row, holder, registration, queue_namespace);
        LOG_INFO(log::kPyWorker, "[kestro] worker {}: taking over the registry row of a process that is gone ({})",
                 row.worker_id, described(row));
        replacing = identity_of_row(row);
    }
}

RunningWorkerId::RunningWorkerId(std::string worker_id) : worker_id_(std::move(worker_id)) {
    {
        std::lock_guard lock(running_mutex);
        if (running_ids.insert(worker_id_).second) return;
    }
    raise(PyExc_RuntimeError,
          fmt::format("worker id '{}' is running in this process already (another run_worker call): wait for that "
                      "call to return, or start this worker under another worker_id",
                      worker_id_));
}

RunningWorkerId::~RunningWorkerId() {
    std::lock_guard lock(running_mutex);
    running_ids.erase(worker_id_);
}

}  // namespace kestro::py
