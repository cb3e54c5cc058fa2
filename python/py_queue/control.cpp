// Job control and history: cancels, progress, requeue, bulk ageing and the per-job history reads.
#include "core/util/clock.hpp"
#include "core/util/json_writer.hpp"
#include "python/py_queue/paging.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

// Registers the PyQueue methods that act on jobs already in the store or read their history. Most
// take one path: arguments are read from the frame, a single storage call runs without the GIL,
// unwrap turns a failure into a Python exception, and the result is converted with the GIL held
// again. Calls given q.namespace_ are scoped to the queue's namespace; requeueing, archiving,
// purging completed jobs and reading the replay history are not given it. Cancel requests and
// replays need several steps and have functions of their own.
const ParameterList kCancelJob{"PyQueue", "cancel_job", {"job_id"}, 1};
const ParameterList kRequestCancel{"PyQueue", "request_cancel", {"job_id"}, 1};
const ParameterList kIsCancelRequested{"PyQueue", "is_cancel_requested", {"job_id"}, 1};
const ParameterList kUpdateProgress{"PyQueue", "update_progress", {"job_id", "progress"}, 2};
const ParameterList kGetDependencies{"PyQueue", "get_dependencies", {"job_id"}, 1};
const ParameterList kGetDependents{"PyQueue", "get_dependents", {"job_id"}, 1};
const ParameterList kRequeueJob{"PyQueue", "requeue_job", {"job_id"}, 1};
const ParameterList kArchiveOldJobs{"PyQueue", "archive_old_jobs", {"older_than_seconds"}, 1};
const ParameterList kGetJobErrors{"PyQueue", "get_job_errors", {"job_id"}, 1};
const ParameterList kReplayJob{"PyQueue", "replay_job", {"job_id"}, 1};
// The 0 makes both names optional, unlike the lists around it, whose last number equals their
// count of names. The lambda has to supply what the caller leaves out.
const ParameterList kGetMetrics{"PyQueue", "get_metrics", {"task_name", "since_seconds"}, 0};
const ParameterList kGetReplayHistory{"PyQueue", "get_replay_history", {"job_id"}, 1};
const ParameterList kRevokeTask{"PyQueue", "revoke_task", {"task_name"}, 1};
const ParameterList kPurgeQueue{"PyQueue", "purge_queue", {"queue_name"}, 1};
const ParameterList kPurgeCompleted{"PyQueue", "purge_completed", {"older_than_seconds"}, 1};

// Returns false as soon as the store declines the request, and the pool is then not told. A store
// failure raises, so false means an ordinary "no".
bool request_cancel(PyQueue& q, const Frame& f) {
    auto job_id = f.get<std::string>(0);
    if (!unwrap(without_gil([&] { return q.storage.request_cancel(job_id, q.namespace_); }))) return false;
    // The store's flag is set first; a running pool hears of the cancel only afterwards, through a
    // handle copied out of the slot so that no lock is held while calling it.
    std::shared_ptr<PoolCancel> pool;
    {
        // The slot is shared with whatever starts and stops the pool, hence the mutex. The copied
        // shared_ptr also keeps the handle alive if the slot is changed right after the lock is
        // released.
        std::lock_guard lock(q.cancel_channel->mutex);
        pool = q.cancel_channel->pool;
    }
    // An empty slot means there is no pool to notify. The request still counts as made, because
    // the flag is already in the store.
    if (pool) pool->cancel(job_id);
    return true;
}

// A new run of an existing job: same task, payload and settings, due now, marked with its source.
std::string replay_job(PyQueue& q, const Frame& f) {
    auto job_id = f.get<std::string>(0);
    // The lookup is scoped to the queue's namespace, so a job in another namespace raises the same
    // "Job not found" as an id that does not exist.
    auto source = unwrap(without_gil([&] { return q.storage.get_job(job_id, q.namespace_); }));
    if (!source) raise_value_error("Job not found: " + job_id);
    // Written through the JSON writer so that any id stays valid JSON.
    json::Ordered marker;
    // This object becomes the whole metadata of the new job: replaying "a1" gives
    // {"replayed_from":"a1"}, and the metadata of the source is not carried over.
    marker["replayed_from"] = job_id;
    std::string metadata = unwrap(json::dump(marker));
    // Only the fields assigned below are taken from the source; whatever else NewJob has keeps its
    // default. A setting that a replay should preserve must be copied here explicitly.
    NewJob replay;
    replay.task_name = source->task_name;
    replay.queue = source->queue;
    // Copied and not moved, like the other fields: source is read again for the history entry
    // after the enqueue.
    replay.payload = source->payload;
    replay.priority = source->priority;
    replay.max_retries = source->max_retries;
    replay.timeout_ms = source->timeout_ms;
    replay.result_ttl_ms = source->result_ttl_ms;
    replay.notes = source->notes;
    replay.namespace_ = source->namespace_;
    replay.metadata = std::move(metadata);
    // The current time, not the schedule of the source, so a job once planned for later does not
    // wait again.
    replay.scheduled_at = now_ms();
    // The new job must be stored first, since its id goes into the history entry. A failed enqueue
    // raises here and leaves no entry behind. replay is moved from and must not be read
    // afterwards.
    auto stored = unwrap(without_gil([&] { return q.storage.enqueue(std::move(replay)); }));
    // The replay job exists either way; a missing history entry does not undo it.
    (void)without_gil([&] {
        // The outcome of the source is known and recorded, result and error. The two empty values
        // stand for the outcome of the replay, which was only just enqueued.
        return q.storage.record_replay(job_id, stored.id, source->result, std::nullopt, source->error, std::nullopt);
    });
    return stored.id;
}

// Holds the function that adds these methods to the class when the class is set up. The lambdas
// capture nothing and reach all state through the PyQueue they are given.
MethodBlock<PyQueue> control_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kCancelJob,
               "cancel_job($self, job_id)\n--\n\nCancel a pending job. Returns True if cancelled, False if not "
               "pending.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   // A job that is not pending gives False; only a storage failure raises. For a
                   // job already running, request_cancel is the call to use.
                   return unwrap(without_gil([&] { return q.storage.cancel_job(job_id, q.namespace_); }));
               });
    def_method(cls, kRequestCancel,
               "request_cancel($self, job_id)\n--\n\nRequest cancellation of a running job. Returns True if cancel "
               "was requested.\n\nSets the storage cancel flag and, if a worker pool is currently running,\nnotifies "
               "it via a side channel so out-of-process pools (prefork) can\nobserve the cancel without polling "
               "storage.",
               request_cancel);
    def_method(cls, kIsCancelRequested,
               "is_cancel_requested($self, job_id)\n--\n\nCheck if cancellation has been requested for a job.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.is_cancel_requested(job_id, q.namespace_); }));
               });
    def_method(cls, kUpdateProgress,
               "update_progress($self, job_id, progress)\n--\n\nUpdate progress for a running job (0-100).",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   auto progress = f.get<std::int32_t>(1);
                   // Both ends are allowed, so 0 and 100 pass while -1 and 101 raise before the
                   // store is touched.
                   if (progress < 0 || progress > 100) raise_value_error("progress must be between 0 and 100");
                   unwrap(without_gil([&] { return q.storage.update_progress(job_id, progress, q.namespace_); }));
               });
    def_method(cls, kGetDependencies,
               "get_dependencies($self, job_id)\n--\n\nGet the IDs of jobs that a given job depends on.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.get_dependencies(job_id, q.namespace_); }));
               });
    def_method(cls, kGetDependents,
               "get_dependents($self, job_id)\n--\n\nGet the IDs of jobs that depend on a given job.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.get_dependents(job_id, q.namespace_); }));
               });
    def_method(cls, kRequeueJob,
               "requeue_job($self, job_id)\n--\n\nForce a stuck Running job back to Pending, releasing its "
               "execution\nclaim. Returns false when the job is missing or not Running.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   // The current time is handed over along with the id. The empty optional sits
                   // where other calls pass q.namespace_.
                   return unwrap(without_gil([&] { return q.storage.requeue_job(job_id, now_ms(), std::nullopt); }));
               });
    def_method(cls, kArchiveOldJobs,
               "archive_old_jobs($self, older_than_seconds)\n--\n\nArchive completed/dead/cancelled jobs older than "
               "cutoff (seconds ago).",
               [](PyQueue& q, const Frame& f) {
                   // The store compares against a point in time, not an age: 3600 asks for jobs
                   // older than one hour, counted from this call.
                   auto cutoff = cutoff_before_now(f.get<std::int64_t>(0));
                   return unwrap(without_gil([&] { return q.storage.archive_old_jobs(cutoff); }));
               });
    def_method(cls, kReplayJob,
               "replay_job($self, job_id)\n--\n\nCreate a replay of an existing job (re-enqueue with same payload).",
               replay_job);
    def_method(cls, kGetMetrics,
               "get_metrics($self, task_name=None, since_seconds=3600)\n--\n\nGet raw metric records for a task (or "
               "all tasks).",
               [](PyQueue& q, const Frame& f) {
                   // None stands for all tasks and is passed on as an empty optional. The window
                   // defaults to 3600 seconds, the last hour.
                   auto task_name = f.opt<std::string>(0);
                   auto since = cutoff_before_now(f.get<std::int64_t>(1, 3600));
                   auto metrics = unwrap(without_gil([&] { return q.storage.get_metrics(task_name, since, q.namespace_); }));
                   pyb::list out;
                   // The records are plain C++ values fetched without the GIL; the dicts are built
                   // only now, because creating Python objects requires it. The keys are what
                   // Python callers see, so renaming one breaks them.
                   for (const MetricEntry& m : metrics) {
                       pyb::dict d;
                       d["id"] = m.id;
                       d["task_name"] = m.task_name;
                       d["job_id"] = m.job_id;
                       d["wall_time_ns"] = m.wall_time_ns;
                       d["memory_bytes"] = m.memory_bytes;
                       d["succeeded"] = m.succeeded;
                       d["recorded_at"] = m.recorded_at;
                       out.append(d);
                   }
                   return out;
               });
    def_method(cls, kGetReplayHistory, "get_replay_history($self, job_id)\n--\n\nGet replay history for a job.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   // Lists what replay_job recorded. The entry is written after the enqueue and
                   // its failure is ignored there, so a replay can exist without showing up here.
                   auto history = unwrap(without_gil([&] { return q.storage.get_replay_history(job_id); }));
                   pyb::list out;
                   for (const ReplayHistoryEntry& r : history) {
                       pyb::dict d;
                       d["id"] = r.id;
                       d["original_job_id"] = r.original_job_id;
                       d["replay_job_id"] = r.replay_job_id;
                       d["replayed_at"] = r.replayed_at;
                       // An absent error becomes None, so both error keys are present in each
                       // dict.
                       d["original_error"] = pyb::cast(r.original_error);
                       d["replay_error"] = pyb::cast(r.replay_error);
                       out.append(d);
                   }
                   return out;
               });
    def_method(cls, kRevokeTask,
               "revoke_task($self, task_name)\n--\n\nCancel all pending jobs for a task name. Returns count cancelled.",
               [](PyQueue& q, const Frame& f) {
                   auto task_name = f.get<std::string>(0);
                   // Limited to the queue's namespace, as is purge_queue below; the same task name
                   // used in another namespace is left alone.
                   return unwrap(without_gil([&] { return q.storage.revoke_task(task_name, q.namespace_); }));
               });
    def_method(cls, kPurgeQueue,
               "purge_queue($self, queue_name)\n--\n\nCancel all pending jobs in a queue. Returns count cancelled.",
               [](PyQueue& q, const Frame& f) {
                   auto queue_name = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.purge_queue(queue_name, q.namespace_); }));
               });
    def_method(cls, kPurgeCompleted,
               "purge_completed($self, older_than_seconds)\n--\n\nPurge completed jobs older than given seconds "
               "ago. Returns count deleted.",
               [](PyQueue& q, const Frame& f) {
                   // The same conversion as in archive_old_jobs, but this call deletes the jobs
                   // instead of archiving them. An age of 0 puts the cutoff at the present moment.
                   auto cutoff = cutoff_before_now(f.get<std::int64_t>(0));
                   return unwrap(without_gil([&] { return q.storage.purge_completed(cutoff); }));
               });
    def_method(cls, kGetJobErrors, "get_job_errors($self, job_id)\n--\n\nGet error history for a job.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   // Unlike the replay history, this read is scoped to the queue's namespace.
                   auto errors = unwrap(without_gil([&] { return q.storage.get_job_errors(job_id, q.namespace_); }));
                   pyb::list out;
                   // One dict for each failed attempt, in the order the store returned them. No
                   // errors gives an empty list, not None.
                   for (const JobError& e : errors) {
                       pyb::dict d;
                       d["id"] = e.id;
                       d["job_id"] = e.job_id;
                       d["attempt"] = e.attempt;
                       d["error"] = e.error;
                       d["failed_at"] = e.failed_at;
                       out.append(d);
                   }
                   return out;
               });
});

}  // namespace
}  // namespace kestro::py
