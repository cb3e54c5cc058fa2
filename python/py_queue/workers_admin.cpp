// Worker registry, circuit breakers and paused queues: shared by every process on the store and
// not namespaced. run_worker belongs to the worker runtime.
#include <fmt/format.h>

#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

// Registers the worker, circuit breaker and paused-queue methods on the Python PyQueue class. Each
// binding that takes arguments first copies them out of the call frame into C++ values, then calls
// the storage inside without_gil, and unwrap raises a failed Result as a Python exception once the
// lock is back. The worker and breaker listings build their Python lists and dicts only after
// that, because Python objects may be touched only with the lock held. The bindings keep no state
// of their own; everything is read from or written to q.storage.
const ParameterList kWorkerHeartbeat{"PyQueue", "worker_heartbeat", {"worker_id", "resource_health"}, 1};
// The number after the names is how many leading parameters are required: both here, but only
// worker_id for worker_heartbeat, where resource_health may be left out and is read with opt.
const ParameterList kSetWorkerStatus{"PyQueue", "set_worker_status", {"worker_id", "status"}, 2};
const ParameterList kPauseQueue{"PyQueue", "pause_queue", {"queue_name"}, 1};
const ParameterList kResumeQueue{"PyQueue", "resume_queue", {"queue_name"}, 1};

// Any value other than kOpen and kHalfOpen reads as "closed", so a state added later would be
// reported as closed until it gets a case here. The returned view points at a string literal and
// stays valid after the call.
std::string_view breaker_state_text(std::int32_t state) {
    switch (state) {
        case CircuitBreakerState::kOpen: return "open";
        case CircuitBreakerState::kHalfOpen: return "half_open";
        default: return "closed";
    }
}

// The index given to f.get or f.opt is the position of the name in the matching ParameterList, so
// reordering names there means changing the indexes here.
MethodBlock<PyQueue> workers_admin_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kWorkerHeartbeat,
               "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\nStamp a worker's registry entry. "
               "Returns the ids of dead workers this call reaped\n(only the holder of the reaper lease sweeps).",
               [](PyQueue& q, const Frame& f) {
                   // Both arguments become plain C++ strings before the lock is released, since
                   // the lambda below must not read Python objects.
                   auto worker_id = f.get<std::string>(0);
                   auto health = f.opt<std::string>(1);
                   // Stamp and sweep share one stretch without the lock. Both returns spell out
                   // the same Result type because a lambda with a deduced return type needs them
                   // to match.
                   return unwrap(without_gil([&] {
                       auto stamped = q.storage.worker_heartbeat(worker_id, health);
                       // The reap below never fails; only the stamp can.
                       if (!stamped) return Result<std::vector<std::string>>(std::unexpected(stamped.error()));
                       // The sweep comes after the stamp, so the calling worker's own entry is
                       // already fresh, and a failed stamp returns its error without reaping
                       // anything.
                       return Result<std::vector<std::string>>(q.storage.reap_dead_workers_if_leader(worker_id));
                   }));
               });
    def_method(cls, kSetWorkerStatus,
               "set_worker_status($self, worker_id, status)\n--\n\nSwitch a worker between \"active\" and "
               "\"draining\".",
               [](PyQueue& q, const Frame& f) {
                   auto worker_id = f.get<std::string>(0);
                   auto status = f.get<std::string>(1);
                   // Exact match only, so a typo cannot silently un-drain a worker.
                   if (status != "active" && status != "draining")
                       raise_value_error(fmt::format(
                           "unknown worker status '{}' (expected 'active' or 'draining')", status));
                   // Storage takes a flag, not the text. The check above leaves only two values,
                   // so false here can only mean "active".
                   const bool draining = status == "draining";
                   unwrap(without_gil([&] { return q.storage.set_worker_status(worker_id, draining); }));
               });
    def_noargs(cls, "list_workers", "list_workers($self)\n--\n\nEvery registered worker, as a list of dicts.",
               [](PyQueue& q) {
                   // The whole listing is fetched with the lock released; the loop below then
                   // works on this local copy with the lock held.
                   auto workers = unwrap(without_gil([&] { return q.storage.list_workers(); }));
                   pyb::list out;
                   for (const WorkerRecord& w : workers) {
                       pyb::dict d;
                       // The keys are what Python callers look up, so renaming one changes the
                       // interface even if the record field stays the same.
                       d["worker_id"] = w.worker_id;
                       d["last_heartbeat"] = w.last_heartbeat;
                       d["queues"] = w.queues;
                       d["status"] = w.status;
                       d["tags"] = pyb::cast(w.tags);
                       d["resources"] = pyb::cast(w.resources);
                       d["resource_health"] = pyb::cast(w.resource_health);
                       d["threads"] = w.threads;
                       d["started_at"] = pyb::cast(w.started_at);
                       d["hostname"] = pyb::cast(w.hostname);
                       d["pid"] = pyb::cast(w.pid);
                       d["pool_type"] = pyb::cast(w.pool_type);
                       d["sdk"] = pyb::cast(w.sdk);
                       d["sdk_version"] = pyb::cast(w.sdk_version);
                       d["registry_fingerprint"] = pyb::cast(w.registry_fingerprint);
                       // The dict is created inside the loop, so each list entry is its own object
                       // and not one dict overwritten for every worker.
                       out.append(d);
                   }
                   return out;
               });
    def_noargs(cls, "list_circuit_breakers",
               "list_circuit_breakers($self)\n--\n\nEvery task circuit breaker, as a list of dicts.", [](PyQueue& q) {
                   auto breakers = unwrap(without_gil([&] { return q.storage.list_circuit_breakers(); }));
                   pyb::list out;
                   for (const CircuitBreakerState& b : breakers) {
                       pyb::dict d;
                       d["task_name"] = b.task_name;
                       // The numeric state becomes text here, so Python callers never see the
                       // integer constants.
                       d["state"] = std::string(breaker_state_text(b.state));
                       d["failure_count"] = b.failure_count;
                       d["last_failure_at"] = pyb::cast(b.last_failure_at);
                       d["opened_at"] = pyb::cast(b.opened_at);
                       d["threshold"] = b.threshold;
                       d["window_ms"] = b.window_ms;
                       d["cooldown_ms"] = b.cooldown_ms;
                       out.append(d);
                   }
                   return out;
               });
    def_method(cls, kPauseQueue, "pause_queue($self, queue_name)\n--\n\nStop dispatching from a queue.",
               [](PyQueue& q, const Frame& f) {
                   auto queue_name = f.get<std::string>(0);
                   // There is no value to return, but unwrap is still needed: it is what turns a
                   // failed pause into an exception instead of a silent success.
                   unwrap(without_gil([&] { return q.storage.pause_queue(queue_name); }));
               });
    def_method(cls, kResumeQueue, "resume_queue($self, queue_name)\n--\n\nDispatch from a paused queue again.",
               [](PyQueue& q, const Frame& f) {
                   auto queue_name = f.get<std::string>(0);
                   // As with pausing, a failed resume reaches the caller only through unwrap.
                   unwrap(without_gil([&] { return q.storage.resume_queue(queue_name); }));
               });
    // No dicts are built here: the unwrapped listing is returned as it is, and the method
    // registration converts it for Python.
    def_noargs(cls, "list_paused_queues", "list_paused_queues($self)\n--\n\nThe names of the paused queues.",
               [](PyQueue& q) { return unwrap(without_gil([&] { return q.storage.list_paused_queues(); })); });
});

}  // namespace
}  // namespace kestro::py
