// PyResultSender: the asynchronous executor's way back to the worker's result loop.
#include <utility>

#include "core/scheduler/scheduler.hpp"
#include "python/py_worker.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

// Lets Python code report how a job attempt ended by putting a JobResult on the worker's result
// channel without blocking. Each method reads its positional arguments, builds one kind of result
// and hands it to the shared try_report, whose boolean goes back to the caller. Success, cancelled
// and slept results carry an optional attempt number, while both failure forms carry retry_count
// and max_retries. The sender itself is supplied from C++ when the object is made.
constexpr const char* kResultSenderDoc =
    "Python-accessible sender through which task results are reported back to the scheduler.\n"
    "The Python package's `AsyncTaskExecutor` calls `try_report_success`, `try_report_failure` or\n"
    "`try_report_cancelled` to push `JobResult` values into the same result channel that\n"
    "synchronous tasks use.\n\n"
    "Async callers must use the `try_report_*` variants. The blocking `report_*` methods\n"
    "park the caller when the channel is full while still holding the GIL — fatal on the\n"
    "executor's single event-loop thread, because the result drain loop re-acquires the GIL\n"
    "each iteration and could never drain the channel that the sender is waiting on.";

// `attempt` (optional): the job's retry_count when it was dispatched, which names the dispatch the
// outcome belongs to (a failure's retry_count already does).
const ParameterList kSuccess{
    "PyResultSender", "try_report_success", {"job_id", "task_name", "result", "wall_time_ns", "attempt"}, 4};
const ParameterList kFailure{"PyResultSender",
                             "try_report_failure",
                             {"job_id", "task_name", "error", "retry_count", "max_retries", "wall_time_ns", "should_retry"},
                             7};
// Differs from the failure list at index 2, where timeout_ms replaces error, and in having no
// should_retry; indices 3 to 5 mean the same in both.
const ParameterList kTimedOut{"PyResultSender",
                              "try_report_timed_out",
                              {"job_id", "task_name", "timeout_ms", "retry_count", "max_retries", "wall_time_ns"},
                              6};
const ParameterList kCancelled{
    "PyResultSender", "try_report_cancelled", {"job_id", "task_name", "wall_time_ns", "attempt"}, 3};
const ParameterList kSlept{
    "PyResultSender", "try_report_slept", {"job_id", "task_name", "wake_at", "wall_time_ns", "attempt"}, 4};

// Returns false only when the channel is full. A result that was sent gives true, and so does a
// send that failed for another reason, so true does not prove delivery.
bool try_report(PyResultSender& self, JobResult result) {
    // The result is moved into the send and not handed back, so a caller that gets false has to
    // call again with the full arguments.
    auto sent = self.sender.try_send(std::move(result));
    return sent || sent.error().reason != SendError::Full;
}

pyb::object add_result_sender_class(pyb::module_& module) {
    auto cls = make_class<PyResultSender>(module, "PyResultSender", kResultSenderDoc, ModuleName::Builtins);
    def_method(cls, kSuccess, "try_report_success($self, job_id, task_name, result, wall_time_ns, attempt=None)\n--\n\n",
               [](PyResultSender& self, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   auto task = f.get<std::string>(1);
                   auto result = f.get<Bytes>(2);
                   auto wall = f.get<std::int64_t>(3);
                   // The attempt is read last, at index 4, and stays an empty optional when
                   // omitted. A call ending in wall_time_ns 1500 and attempt 2 passes 1500 through
                   // result_wall_time and stores 2 as the attempt.
                   return try_report(self, JobResult{JobResult::Success{std::move(job_id), std::move(task),
                                                                        std::move(result), result_wall_time(wall),
                                                                        f.opt<std::int32_t>(4)}});
               });
    def_method(cls, kFailure,
               "try_report_failure($self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, "
               "should_retry)\n--\n\n",
               [](PyResultSender& self, const Frame& f) {
                   // Filled field by field because retry_count and max_retries are both int32:
                   // swapping their indices would still compile and would give the result loop
                   // wrong counts.
                   JobResult::Failure r;
                   r.job_id = f.get<std::string>(0);
                   r.task_name = f.get<std::string>(1);
                   r.error = f.get<std::string>(2);
                   r.retry_count = f.get<std::int32_t>(3);
                   r.max_retries = f.get<std::int32_t>(4);
                   r.wall_time_ns = result_wall_time(f.get<std::int64_t>(5));
                   r.should_retry = f.get<bool>(6);
                   // Fixed to false, as a deadline failure has its own method below; the caller
                   // chooses only should_retry.
                   r.timed_out = false;
                   return try_report(self, JobResult{std::move(r)});
               });
    // An attempt stopped at its deadline fails as the reap and the prefork watchdog fail one: timed out,
    // a retry allowed.
    def_method(cls, kTimedOut,
               "try_report_timed_out($self, job_id, task_name, timeout_ms, retry_count, max_retries, "
               "wall_time_ns)\n--\n\n",
               [](PyResultSender& self, const Frame& f) {
                   JobResult::Failure r;
                   r.job_id = f.get<std::string>(0);
                   r.task_name = f.get<std::string>(1);
                   // The caller passes the limit in milliseconds and the scheduler's helper builds
                   // the error text, so Python does not word the message itself.
                   r.error = scheduler::timed_out_error(f.get<std::int64_t>(2));
                   r.retry_count = f.get<std::int32_t>(3);
                   r.max_retries = f.get<std::int32_t>(4);
                   r.wall_time_ns = result_wall_time(f.get<std::int64_t>(5));
                   // Set without comparing the counts: a report with retry_count 3 and max_retries
                   // 3 still carries true, with both numbers beside it in the same record.
                   r.should_retry = true;
                   r.timed_out = true;
                   return try_report(self, JobResult{std::move(r)});
               });
    // There is no result payload in this list, so the wall time sits at index 2 and the attempt at
    // index 3, one lower than for success.
    def_method(cls, kCancelled, "try_report_cancelled($self, job_id, task_name, wall_time_ns, attempt=None)\n--\n\n",
               [](PyResultSender& self, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   auto task = f.get<std::string>(1);
                   auto wall = f.get<std::int64_t>(2);
                   return try_report(self, JobResult{JobResult::Cancelled{std::move(job_id), std::move(task),
                                                                          result_wall_time(wall),
                                                                          f.opt<std::int32_t>(3)}});
               });
    def_method(cls, kSlept, "try_report_slept($self, job_id, task_name, wake_at, wall_time_ns, attempt=None)\n--\n\n",
               [](PyResultSender& self, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   auto task = f.get<std::string>(1);
                   // wake_at is forwarded unchanged, while the wall time goes through
                   // result_wall_time. Both are int64, so the compiler would not notice if indices
                   // 2 and 3 were exchanged.
                   auto wake_at = f.get<std::int64_t>(2);
                   auto wall = f.get<std::int64_t>(3);
                   return try_report(self, JobResult{JobResult::Slept{std::move(job_id), std::move(task), wake_at,
                                                                      result_wall_time(wall), f.opt<std::int32_t>(4)}});
               });
    return cls;
}

// Constructing this namespace-scope object is what registers the class; nothing else here refers
// to the factory, so without it the module would lack PyResultSender.
MemberRegistration result_sender_registration(Member::PyResultSender, "PyResultSender", add_result_sender_class);

}  // namespace

// Takes over the sender and moves it into the new Python object, which then owns it. The class
// must already be registered with pybind11, or the cast throws.
pyb::object PyResultSender::new_py_object(ChannelSender<JobResult> sender) {
    PyResultSender object;
    object.sender = std::move(sender);
    return pyb::cast(std::move(object));
}

}  // namespace kestro::py
