// Job control and history: cancels, progress, requeue, bulk ageing and the per-job history reads.
#include "core/util/clock.hpp"
#include "python/py_queue/paging.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

const ParameterSpec kCancelJob{"PyQueue", "cancel_job", {"job_id"}, 1};
const ParameterSpec kRequestCancel{"PyQueue", "request_cancel", {"job_id"}, 1};
const ParameterSpec kIsCancelRequested{"PyQueue", "is_cancel_requested", {"job_id"}, 1};
const ParameterSpec kUpdateProgress{"PyQueue", "update_progress", {"job_id", "progress"}, 2};
const ParameterSpec kGetDependencies{"PyQueue", "get_dependencies", {"job_id"}, 1};
const ParameterSpec kGetDependents{"PyQueue", "get_dependents", {"job_id"}, 1};
const ParameterSpec kRequeueJob{"PyQueue", "requeue_job", {"job_id"}, 1};
const ParameterSpec kArchiveOldJobs{"PyQueue", "archive_old_jobs", {"older_than_seconds"}, 1};
const ParameterSpec kGetJobErrors{"PyQueue", "get_job_errors", {"job_id"}, 1};
const ParameterSpec kRevokeTask{"PyQueue", "revoke_task", {"task_name"}, 1};
const ParameterSpec kPurgeQueue{"PyQueue", "purge_queue", {"queue_name"}, 1};
const ParameterSpec kPurgeCompleted{"PyQueue", "purge_completed", {"older_than_seconds"}, 1};

bool request_cancel(PyQueue& q, const Frame& f) {
    auto job_id = f.get<std::string>(0);
    if (!unwrap(without_gil([&] { return q.storage.request_cancel(job_id, q.namespace_); }))) return false;
    // The store's flag is set first; a running pool hears of the cancel only afterwards, through a
    // handle copied out of the slot so that no lock is held while calling it.
    std::shared_ptr<PoolCancel> pool;
    {
        std::lock_guard lock(q.cancel_channel->mutex);
        pool = q.cancel_channel->pool;
    }
    if (pool) pool->cancel(job_id);
    return true;
}

MethodBlock<PyQueue> block([](PyClass<PyQueue>& cls) {
    def_method(cls, kCancelJob,
               "cancel_job($self, job_id)\n--\n\nCancel a pending job. Returns True if cancelled, False if not "
               "pending.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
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
                   return unwrap(without_gil([&] { return q.storage.requeue_job(job_id, now_ms(), std::nullopt); }));
               });
    def_method(cls, kArchiveOldJobs,
               "archive_old_jobs($self, older_than_seconds)\n--\n\nArchive completed/dead/cancelled jobs older than "
               "cutoff (seconds ago).",
               [](PyQueue& q, const Frame& f) {
                   auto cutoff = cutoff_before_now(f.get<std::int64_t>(0));
                   return unwrap(without_gil([&] { return q.storage.archive_old_jobs(cutoff); }));
               });
    def_method(cls, kRevokeTask,
               "revoke_task($self, task_name)\n--\n\nCancel all pending jobs for a task name. Returns count cancelled.",
               [](PyQueue& q, const Frame& f) {
                   auto task_name = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.revoke_task(task_name, std::nullopt); }));
               });
    def_method(cls, kPurgeQueue,
               "purge_queue($self, queue_name)\n--\n\nCancel all pending jobs in a queue. Returns count cancelled.",
               [](PyQueue& q, const Frame& f) {
                   auto queue_name = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.purge_queue(queue_name, std::nullopt); }));
               });
    def_method(cls, kPurgeCompleted,
               "purge_completed($self, older_than_seconds)\n--\n\nPurge completed jobs older than given seconds "
               "ago. Returns count deleted.",
               [](PyQueue& q, const Frame& f) {
                   auto cutoff = cutoff_before_now(f.get<std::int64_t>(0));
                   return unwrap(without_gil([&] { return q.storage.purge_completed(cutoff); }));
               });
    def_method(cls, kGetJobErrors, "get_job_errors($self, job_id)\n--\n\nGet error history for a job.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   auto errors = unwrap(without_gil([&] { return q.storage.get_job_errors(job_id, q.namespace_); }));
                   pyb::list out;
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
