// Task log lines: written and read in the queue's namespace (a queue without one reads them all).
#include "python/py_queue/paging.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

// Shared by both log readers. It creates Python objects, so callers must hold the interpreter lock
// and pass entries already fetched. The store's order is kept, and no entries gives an empty list.
pyb::list log_list(const std::vector<LogEntry>& entries) {
    pyb::list out;
    for (const LogEntry& e : entries) {
        pyb::dict d;
        d["id"] = e.id;
        d["job_id"] = e.job_id;
        d["task_name"] = e.task_name;
        d["level"] = e.level;
        d["message"] = e.message;
        // An entry without extra data shows None under this key, so each dict has the same seven
        // keys.
        d["extra"] = pyb::cast(e.extra);
        d["logged_at"] = e.logged_at;
        out.append(d);
    }
    return out;
}

const ParameterList kWriteTaskLog{"PyQueue", "write_task_log", {"job_id", "task_name", "level", "message", "extra"}, 4};
const ParameterList kGetTaskLogs{"PyQueue", "get_task_logs", {"job_id"}, 1};
// No argument is required. The fallbacks for slots 2 and 3 sit in the method body and are repeated
// in the docstring signature, so the two have to change together.
const ParameterList kQueryTaskLogs{"PyQueue", "query_task_logs", {"task_name", "level", "since_seconds", "limit"}, 0};

MethodBlock<PyQueue> task_logs_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kWriteTaskLog,
               "write_task_log($self, job_id, task_name, level, message, extra=None)\n--\n\nWrite a structured log "
               "entry for a task.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   auto task_name = f.get<std::string>(1);
                   auto level = f.get<std::string>(2);
                   auto message = f.get<std::string>(3);
                   auto extra = f.opt<std::string>(4);
                   // The store call returns no value of use to the caller, but unwrap is still
                   // needed: without it a failed write would pass silently.
                   unwrap(without_gil([&] {
                       return q.storage.write_task_log(job_id, task_name, level, message, extra, q.namespace_);
                   }));
               });
    def_method(cls, kGetTaskLogs, "get_task_logs($self, job_id)\n--\n\nGet logs for a specific job.",
               [](PyQueue& q, const Frame& f) {
                   auto job_id = f.get<std::string>(0);
                   // Read this from the inside out: the query runs without the interpreter lock,
                   // unwrap raises on failure once the lock is back, and log_list then builds the
                   // result.
                   return log_list(unwrap(without_gil([&] { return q.storage.get_task_logs(job_id, q.namespace_); })));
               });
    def_method(cls, kQueryTaskLogs,
               "query_task_logs($self, task_name=None, level=None, since_seconds=3600, limit=100)\n--\n\nQuery logs "
               "with filters.",
               [](PyQueue& q, const Frame& f) {
                   // A filter that was left out stays an empty optional and is handed to the store
                   // in that form.
                   auto task_name = f.opt<std::string>(0);
                   auto level = f.opt<std::string>(1);
                   auto since_seconds = f.get<std::int64_t>(2, 3600);
                   auto limit = f.get<std::int64_t>(3, 100);
                   // The limit is checked before the store is called, so a refused one costs no
                   // query.
                   check_limit(limit);
                   // The age becomes an absolute point in time here. With the default of 3600 the
                   // query reaches back one hour from this call.
                   const std::int64_t since = cutoff_before_now(since_seconds);
                   return log_list(unwrap(without_gil(
                       [&] { return q.storage.query_task_logs(task_name, level, since, limit, q.namespace_); })));
               });
});

}  // namespace
}  // namespace kestro::py
