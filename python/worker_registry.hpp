#pragma once
// A worker id is one live process. run_worker registers its worker only where no other live process
// holds the id: a process that took another's id would take that process's claims for an earlier self's
// (a killed process restarted under its id) and run its running jobs a second time beside it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/storage.hpp"
#include "python/start_up_calls.hpp"

namespace kestro::py {

// Registers `registration` (started at `started_at`) unless another live process holds its id: a row
// stamped within the liveness window whose pid runs, in this process's pid namespace, the process that
// registered it (the pid namespace and start that registration.sdk_version carries), or whose process
// cannot be told dead from here (another pid namespace, another host, a row that names no pid
// namespace). Then nothing is written and RuntimeError is raised, naming the holder's host, pid and
// pid namespace, this worker's queue namespace (the registry is the store's, across namespaces), and
// what to do (when the id frees, where that is all that can be told). A row whose pid runs no process,
// or another one than registered it, in this pid namespace, or that this very process
// registered (`earlier`, or its own pid and start), is taken over at once, as is a stale one. Store
// failures are tried again a few times, then raised. The store calls are `start_up`'s: false when a stop
// asked meanwhile gave them up with nothing written, or left the row to another holder; true once
// registered. Called with the interpreter lock held.
bool register_worker_id(Storage& storage, const WorkerRegistration& registration, std::int64_t started_at,
                        const std::optional<WorkerIdentity>& earlier, const std::optional<std::string>& queue_namespace,
                        StartUpCalls& start_up);

// Holds `worker_id` for one run_worker call of this process, from construction to destruction: a second
// call under an id a call of this process runs is refused (RuntimeError), since its recovery would take
// the first one's claims for an earlier run's. Called with the interpreter lock held.
class RunningWorkerId {
public:
    explicit RunningWorkerId(std::string worker_id);
    ~RunningWorkerId();
    RunningWorkerId(const RunningWorkerId&) = delete;
    RunningWorkerId& operator=(const RunningWorkerId&) = delete;

private:
    std::string worker_id_;
};

}  // namespace kestro::py
