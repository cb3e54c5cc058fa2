#pragma once
// Work of a worker's attempts that can outlive its stop in this process: a coroutine attempt's thread
// work (asyncio.to_thread) and a synchronous job's body the stop gave up waiting for. Python code in
// another thread can only be interrupted, not ended, and a blocking C call not even that. While such
// work runs its job must not be taken over, and another worker's recovery takes a job over once its
// owner's registry row is gone or its heartbeat is older than the live-worker window. So a stopped
// worker whose work still runs hands its row to the keeper: one native thread per process that stamps
// the row's heartbeat (the row marked draining) until that work has returned, then removes the row. A
// process that exits first stops stamping and leaves the row to go stale: its work may run until the
// process is gone. The keeper stamps and removes only the registration its process made: a row another
// process registered under the id since (this one was found dead while it was held up) is that process's,
// and is left alone. The keeper never touches Python.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/storage/storage.hpp"

namespace kestro::py {

// The attempts' work running now in one pool, by job id. Thread-safe.
class AttemptWork {
public:
    // One piece of work of `job_id`'s attempt, from construction to destruction.
    class Held {
    public:
        Held(std::shared_ptr<AttemptWork> work, std::string job_id);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        std::shared_ptr<AttemptWork> work_;
        std::string job_id_;
    };

    bool empty() const;
    bool holds(const std::string& job_id) const;

private:
    friend class RowKeeper;
    void begin(const std::string& job_id);
    void end(const std::string& job_id);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> running_;  // job id -> pieces of work running
    std::atomic<bool> kept_{false};  // a row waits for it: its end wakes the keeper
};

using AttemptWorks = std::vector<std::shared_ptr<AttemptWork>>;

// True while any of `works` runs work of `job_id`'s attempt.
bool any_holds(const AttemptWorks& works, const std::string& job_id);

// A worker's registration as it was written: what it told the registry, and when it started.
struct Registered {
    WorkerRegistration registration;
    std::int64_t started_at = 0;

    WorkerIdentity identity() const { return identity_of(registration, started_at); }
};

// The end of a worker's stop, without the interpreter lock: its registry row is removed now when none of
// `works` runs, else kept by the keeper until all of it has returned; either only while the row is still
// this registration. Never fails; failures are logged.
void leave_registry(const Storage& storage, const Registered& registered, AttemptWorks works);

// What a worker starting again under an id takes back from an earlier run of it in this process.
struct Rejoined {
    AttemptWorks works;
    std::optional<Registered> earlier;  // the earlier run's registration, while the keeper held it
};

// A worker starting under `worker_id` in a process where an earlier run of that id left work running
// takes its row back: the keeper stops stamping it and will not remove it, and the work is returned, for
// the new run not to recover its jobs and to hand it on at its own stop (or back to the keeper under the
// earlier registration, should the new run not start). Without the interpreter lock.
Rejoined rejoin_registry(const std::string& worker_id);

// Called with the interpreter lock held, before a row is first handed over: at the interpreter's exit
// the keeper's thread is stopped (within a bound, before finalization, leaving the rows it keeps).
void watch_keeper_exit();

}  // namespace kestro::py
