// Periodic (cron) tasks. Not namespaced: every queue on the store sees one set of schedules.
#include <fmt/format.h>

#include "core/util/clock.hpp"
#include "core/util/cron_next_run.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

// The trailing 3 is how many leading names a caller must give. The order of the names is the slot
// order that register_periodic reads by number, so a name inserted in the middle shifts each index
// after it.
const ParameterList kRegisterPeriodic{
    "PyQueue", "register_periodic", {"name", "task_name", "cron_expr", "args", "kwargs", "queue", "timezone"}, 3};
const ParameterList kPausePeriodic{"PyQueue", "pause_periodic", {"name"}, 1};
const ParameterList kResumePeriodic{"PyQueue", "resume_periodic", {"name"}, 1};
const ParameterList kDeletePeriodic{"PyQueue", "delete_periodic", {"name"}, 1};

// `args` and `kwargs` are the pickled payload handed to each fired job as it stands. The bytes-like
// sequences other arguments take are refused here: a tuple of arguments would be stored as the bytes of
// its numbers, and every fire would fail unpickling them.
std::optional<Bytes> pickled_payload(const Frame& f, std::size_t index, const char* name) {
    const pyb::handle value = f.slot(index);
    // An argument that was left out skips this test, and opt then yields an empty optional. The
    // test has to come before opt, which by itself would take the wider sequences.
    if (f.present(index) && !PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr()))
        raise_type_error(fmt::format("PyQueue.register_periodic() argument '{}' must be bytes (a pickled payload) "
                                     "or None, not '{}'",
                                     name, type_name(value)));
    return f.opt<Bytes>(index);
}

// Copies each argument into a plain C++ entry while the interpreter lock is held, works out the
// first fire time, and only then releases the lock for the single store call. The entry must be
// complete by that point, because the lambda may not touch Python objects.
void register_periodic(PyQueue& q, const Frame& f) {
    PeriodicEntry entry;
    entry.name = f.get<std::string>(0);
    entry.task_name = f.get<std::string>(1);
    entry.cron_expr = f.get<std::string>(2);
    entry.args = pickled_payload(f, 3, "args");
    entry.kwargs = pickled_payload(f, 4, "kwargs");
    entry.queue = f.get<std::string>(5, "default");
    entry.timezone = f.opt<std::string>(6);
    entry.enabled = true;
    // The first fire time is computed now, so a bad expression or zone is refused before any write.
    const std::int64_t now = now_ms();
    // A missing zone means UTC. An empty string still counts as a given zone and goes to the time
    // zone variant.
    auto next = entry.timezone ? cron_next_run_in_timezone(entry.cron_expr, now, *entry.timezone)
                               : cron_next_run_utc(entry.cron_expr, now);
    // This must come before the dereference below, since an expected holding an error has no value
    // to read.
    if (!next) raise_value_error(next.error().message());
    entry.next_run = *next;
    // unwrap stands outside the lambda so that a store error is turned into a Python exception
    // only after the interpreter lock is held again. The other methods in this block nest the two
    // calls the same way.
    unwrap(without_gil([&] { return q.storage.register_periodic(entry); }));
}

MethodBlock<PyQueue> periodic_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kRegisterPeriodic,
               "register_periodic($self, name, task_name, cron_expr, args=None, kwargs=None, queue=\"default\", "
               "timezone=None)\n--\n\nRegister (or replace) a periodic task. The cron expression has a seconds field "
               "first\nand runs in UTC unless a time zone is named.",
               register_periodic);
    def_noargs(cls, "list_periodic", "list_periodic($self)\n--\n\nEvery periodic task, enabled or paused.",
               [](PyQueue& q) {
                   // The entries are fetched as C++ values with the lock released. The list and
                   // dicts are built afterwards, because creating Python objects needs the lock.
                   auto entries = unwrap(without_gil([&] { return q.storage.list_periodic(); }));
                   pyb::list out;
                   for (const PeriodicEntry& e : entries) {
                       // The pickled args and kwargs are not part of the dict, so a caller sees
                       // the schedule but not the payload.
                       pyb::dict d;
                       d["name"] = e.name;
                       d["task_name"] = e.task_name;
                       d["cron_expr"] = e.cron_expr;
                       d["queue"] = e.queue;
                       d["enabled"] = e.enabled;
                       d["last_run"] = pyb::cast(e.last_run);
                       d["next_run"] = e.next_run;
                       d["timezone"] = pyb::cast(e.timezone);
                       out.append(d);
                   }
                   return out;
               });
    def_method(cls, kPausePeriodic,
               "pause_periodic($self, name)\n--\n\nStop a periodic task from firing. Returns False when no task has "
               "that name.",
               [](PyQueue& q, const Frame& f) {
                   // The name is copied into a std::string first, so the lambda holds no reference
                   // into Python memory.
                   auto name = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.set_periodic_enabled(name, false); }));
               });
    def_method(cls, kResumePeriodic,
               "resume_periodic($self, name)\n--\n\nLet a paused periodic task fire again. Returns False when no task "
               "has that name.",
               [](PyQueue& q, const Frame& f) {
                   auto name = f.get<std::string>(0);
                   // Pause and resume share one store call and differ only in the flag. Unlike
                   // registration, no next fire time is computed in this method.
                   return unwrap(without_gil([&] { return q.storage.set_periodic_enabled(name, true); }));
               });
    def_method(cls, kDeletePeriodic,
               "delete_periodic($self, name)\n--\n\nDelete a periodic task. Returns False when no task has that name.",
               [](PyQueue& q, const Frame& f) {
                   auto name = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.delete_periodic(name); }));
               });
});

}  // namespace
}  // namespace kestro::py
