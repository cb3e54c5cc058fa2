#include "python/worker_registry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/scheduler/scheduler.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "python/call_frame.hpp"
#include "python/interpreter_exit.hpp"

namespace kestro::py {
namespace {

// Whether process `pid` of this host has ended; false where that cannot be told.
bool process_gone(std::int32_t pid) {
    if (pid <= 0) return false;  // never 0 or -1: kill() would ask about process groups
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie answers kill() until its parent reaps it, though it runs nothing any more.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
    const char state = text[name_end + 2];
    return state == 'Z' || state == 'X';
}

enum class Holder { Gone, LiveHere, Elsewhere };

Holder judge(const WorkerRecord& row, const WorkerRegistration& self) {
    if (!row.hostname || row.hostname != self.hostname || !row.pid) return Holder::Elsewhere;
    if (row.pid == self.pid || process_gone(*row.pid)) return Holder::Gone;
    return Holder::LiveHere;
}

std::string described(const WorkerRecord& row) {
    const double ago = static_cast<double>(saturating_sub(now_ms(), row.last_heartbeat)) / 1000.0;
    return fmt::format("host {}, pid {}, last stamped {:.1f} s ago", row.hostname.value_or("unknown"),
                       row.pid ? std::to_string(*row.pid) : std::string("unknown"), ago);
}

[[noreturn]] void refuse(const WorkerRecord& row, Holder holder, const std::optional<std::string>& host) {
    if (holder == Holder::LiveHere)
        raise(PyExc_RuntimeError,
              fmt::format("worker id '{}' is held by another live process ({}): wait for that process to stop (a "
                          "stopped worker keeps its id while work of its attempts still runs), or start this worker "
                          "under another worker_id",
                          row.worker_id, described(row)));
    const bool here = row.hostname && row.hostname == host;
    raise(PyExc_RuntimeError,
          fmt::format("worker id '{}' is held by {} ({}), which cannot be told dead from here: wait for that "
                      "process to stop (its id is free {} s after its last stamp), or start this worker under "
                      "another worker_id",
                      row.worker_id, here ? "a process of unknown pid" : "a process on another host", described(row),
                      scheduler::kLiveWorkerWindowMs / 1000));
}

WorkerIdentity identity_of_row(const WorkerRecord& row) {
    return WorkerIdentity{row.worker_id, row.hostname, row.pid, row.started_at};
}

std::mutex running_mutex;
std::set<std::string> running_ids;

}  // namespace

void register_worker_id(Storage& storage, const WorkerRegistration& registration, std::int64_t started_at) {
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
        auto written = without_gil([&] {
            return storage.register_worker_unless_held(
                registration, started_at, saturating_sub(now_ms(), scheduler::kLiveWorkerWindowMs), replacing);
        });
        if (!written) {
            ++failures;
            LOG_WARN(log::kPyWorker, "[kestro] worker registration failed (attempt {} of {}): {}", failures,
                     kStoreAttempts, written.error().message());
            if (failures == kStoreAttempts) raise_queue_error(written.error());
            without_gil([&] { std::this_thread::sleep_for(failures * std::chrono::milliseconds(200)); });
            continue;
        }
        if (!*written) return;
        const WorkerRecord& row = **written;
        const Holder holder = judge(row, registration);
        if (holder != Holder::Gone || ++judged == kJudgements) refuse(row, holder, registration.hostname);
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
