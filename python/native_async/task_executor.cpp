// One synchronous job on a worker thread of the native pool: find the task, decode its arguments,
// call it under the job's context, and send its outcome.
#include <fmt/format.h>

#include <chrono>

#include "core/scheduler/start_check.hpp"
#include "core/util/log.hpp"
#include "python/call_frame.hpp"
#include "python/interpreter_exit.hpp"
#include "python/native_async/pool.hpp"
#include "python/py_worker.hpp"

namespace kestro::py {
namespace {

constexpr std::string_view kTaskTarget = "_kestro::native_async::task_executor";
constexpr std::string_view kMainPrefix = "__main__.";

// Exact name first; a "__main__.f" name (enqueued from a script run directly) also matches the first
// key ending in ".f".
pyb::object find_task(const pyb::object& registry, const std::string& name) {
    auto dict = pyb::reinterpret_borrow<pyb::dict>(registry);  // checked below
    if (!pyb::isinstance<pyb::dict>(registry)) raise_type_error(fmt::format("'{}' object cannot be converted to 'PyDict'",
                                                                           pyb::str(registry.get_type().attr("__name__")).cast<std::string>()));
    pyb::str key(name);
    if (dict.contains(key)) return dict[key];
    if (name.size() > kMainPrefix.size() && name.starts_with(kMainPrefix)) {
        const std::string rest = name.substr(kMainPrefix.size() - 1);
        for (auto item : dict) {
            if (!pyb::isinstance<pyb::str>(item.first)) continue;
            auto k = item.first.cast<std::string>();
            if (k.size() >= rest.size() && k.compare(k.size() - rest.size(), rest.size(), rest) == 0)
                return pyb::reinterpret_borrow<pyb::object>(item.second);
        }
    }
    PyErr_SetObject(PyExc_KeyError, pyb::str(fmt::format("task '{}' not registered", name)).ptr());
    throw pyb::error_already_set();
}

// A module already imported is taken from sys.modules: a full import per job costs more than the
// no-op tasks it runs.
pyb::module_ loaded_module(const char* name) {
    if (PyObject* found = PyImport_GetModule(pyb::str(name).ptr()))
        return pyb::reinterpret_steal<pyb::module_>(found);
    if (PyErr_Occurred()) throw pyb::error_already_set();
    return pyb::module_::import(name);
}

std::int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return ns < 0 ? 0 : ns;
}

}  // namespace

std::optional<JobResult> run_task(const pyb::object& task_registry, const pyb::object& retry_filters,
                                  const pyb::object& worker_steps, const Job& job, const EnterBody& enter,
                                  const LeaveBody& leave) {
    const auto start = std::chrono::steady_clock::now();
    LOG_INFO(kTaskTarget, "[kestro] Task {}[{}] received", job.task_name, job.id);
    std::optional<Bytes> result;
    try {
        pyb::module_ cloudpickle = loaded_module("cloudpickle");
        pyb::object fn = find_task(task_registry, job.task_name);
        pyb::module_ context = loaded_module("kestro.context");
        context.attr("_set_context")(job.id, job.task_name, job.retry_count, job.queue,
                                     job.namespace_ ? pyb::object(pyb::str(*job.namespace_)) : pyb::none(),
                                     worker_steps);
        struct ClearContext {
            pyb::module_& context;
            ~ClearContext() {
                try {
                    context.attr("_clear_context")();
                } catch (pyb::error_already_set&) {
                }
            }
        } clear{context};
        pyb::object queue_ref = context.attr("_queue_ref");
        pyb::bytes payload = bytes_object(job.payload);
        // An empty payload (a periodic task registered without arguments) calls the task with none.
        pyb::object decoded = job.payload.empty()   ? pyb::make_tuple(pyb::tuple(), pyb::none())
                              : queue_ref.is_none() ? cloudpickle.attr("loads")(payload)
                                                    : queue_ref.attr("_deserialize_payload")(job.task_name, payload);
        // Checked, not converted: a conversion would take the args alone ((2, 3)) as an iterable and
        // fail with a message that never names the payload, and would take a list as the args.
        if (!PyTuple_Check(decoded.ptr())) raise_not_instance(decoded, "PyTuple");
        auto tuple = pyb::reinterpret_borrow<pyb::tuple>(decoded);
        if (tuple.size() != 2)
            raise_value_error(
                fmt::format("expected payload to be a 2-tuple (args, kwargs), got {}-tuple", tuple.size()));
        if (!PyTuple_Check(tuple[0].ptr())) raise_not_instance(tuple[0], "PyTuple");
        auto args = pyb::reinterpret_borrow<pyb::tuple>(tuple[0]);
        pyb::object kwargs_value = tuple[1];
        if (!kwargs_value.is_none() && !PyDict_Check(kwargs_value.ptr())) raise_not_instance(kwargs_value, "PyDict");
        if (const auto verdict = enter(); verdict != scheduler::StartVerdict::Start)
            return scheduler::unstarted_outcome(verdict, job);
        pyb::object value;
        pyb::object data;
        // The attempt is the body and the pickling of what it returned (a __reduce__ of the task's own
        // object may take any time): the deadline's watch covers both, and its end is one step with the
        // pickling's. A time-out raised after that would land in whatever Python code runs next here (a
        // log handler holding its lock, the context's clearing), where nothing may be interrupted.
        try {
            value = kwargs_value.is_none() ? call_task(fn, args)
                                           : call_task(fn, args, pyb::reinterpret_borrow<pyb::dict>(kwargs_value));
            // An async def left unmarked hands back its coroutine: it runs to its end here, on a loop of
            // its own in this sync slot, as a prefork child runs it, instead of failing to pickle. Its
            // time-out reaches it on that loop, whose cleanup then ends within the attempt.
            if (PyCoro_CheckExact(value.ptr()))
                value = call_task(loaded_module("kestro.async_support.unmarked").attr("run"), pyb::make_tuple(value));
            // Called as the body is, outside the interpreter's exit section: a pickling that never returns
            // must not hold the interpreter's exit.
            if (!value.is_none())
                data = queue_ref.is_none()
                           ? call_task(cloudpickle.attr("dumps"), pyb::make_tuple(value))
                           : call_task(queue_ref.attr("_serialize_result"), pyb::make_tuple(job.task_name, value));
        } catch (...) {
            leave();
            throw;
        }
        leave();
        // Copied once, straight out of the bytes object.
        if (data) result = Convert<Bytes>::from(data.cast<pyb::bytes>());
    } catch (pyb::error_already_set& e) {
        return classify_task_exception(e.type(), e.value(), e.trace(), retry_filters, job, elapsed_ns(start));
    } catch (pyb::cast_error& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
        pyb::error_already_set err;
        return classify_task_exception(err.type(), err.value(), err.trace(), retry_filters, job, elapsed_ns(start));
    } catch (const std::exception& e) {
        return JobResult{JobResult::Failure{.job_id = job.id,
                                            .task_name = job.task_name,
                                            .error = e.what(),
                                            .wall_time_ns = result_wall_time(elapsed_ns(start)),
                                            .retry_count = job.retry_count,
                                            .max_retries = job.max_retries,
                                            .should_retry = true,
                                            .timed_out = false}};
    }
    const auto wall = elapsed_ns(start);
    LOG_INFO(kTaskTarget, "[kestro] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id,
             static_cast<double>(wall) / 1e9);
    return JobResult{
        JobResult::Success{job.id, job.task_name, std::move(result), result_wall_time(wall), job.retry_count}};
}

}  // namespace kestro::py
