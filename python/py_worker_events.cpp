// Events and middleware hooks for the outcomes the result handler settled, raised on the worker's events
// thread (event_relay.hpp). Events go to the application's queue object while one is open
// (kestro.context._queue_ref: its listeners and middleware), and otherwise straight to the listeners of
// kestro.events, with no hooks. No error raised here leaves dispatch_result_events: middleware errors become
// warnings on the "kestro" logger, anything else one error line per outcome. A KeyboardInterrupt (or any
// other exception that is no Exception) is kept for the worker to raise, and the remaining listeners and
// hooks still run. Listeners, hooks and the middleware chain are the user's code and may never return:
// they are called through call_task, outside the interpreter section, so that an exit meanwhile parks the
// thread rather than unwinding it.
#include <fmt/format.h>

#include "core/util/log.hpp"
#include "python/interpreter_exit.hpp"
#include "python/py_worker_run.hpp"
#include "python/stop_request.hpp"

namespace kestro::py::worker_events {
namespace {

pyb::object duration_ms(std::uint64_t wall_time_ns) {
    if (wall_time_ns == 0) return pyb::none();
    return pyb::int_(wall_time_ns / 1'000'000);
}

pyb::object job_context(const std::string& job_id, const std::string& task_name, const std::string& queue) {
    pyb::object ctx = pyb::module_::import("types").attr("SimpleNamespace")();
    ctx.attr("id") = job_id;
    ctx.attr("task_name") = task_name;
    ctx.attr("queue_name") = queue;
    ctx.attr("retry_count") = 0;
    return ctx;
}

std::string exception_text(pyb::error_already_set& e) {
    std::string name = pyb::str(e.type().attr("__qualname__")).cast<std::string>();
    std::string message = pyb::str(e.value()).cast<std::string>();
    return fmt::format("{}: {}", name, message);
}

// Calls `hook` on every middleware of the task's chain; a raising middleware is a warning and the
// next one still runs. Errors of the chain itself propagate.
void call_hook(const pyb::object& queue_ref, const std::string& task_name, const char* hook, const pyb::tuple& args) {
    pyb::object chain = call_task(queue_ref.attr("_get_middleware_chain"), pyb::make_tuple(task_name));
    for (pyb::handle middleware : chain) {
        try {
            call_task(middleware.attr(hook), args);
        } catch (pyb::error_already_set& e) {
            if (keep_stop_request(e)) continue;
            std::string text = fmt::format("middleware {}() error: {}", hook, exception_text(e));
            pyb::module_::import("logging").attr("getLogger")("kestro").attr("warning")(text);
        }
    }
}

pyb::object runtime_error(const std::string& text) { return pyb::reinterpret_borrow<pyb::object>(PyExc_RuntimeError)(text); }

// The module sys.modules holds under `name`, without the import machinery's cost; None when there is
// none (never imported, or blocked with None).
pyb::object loaded(const char* name) {
    auto module = pyb::reinterpret_steal<pyb::object>(PyImport_GetModule(pyb::str(name).ptr()));
    if (!module && PyErr_Occurred()) throw pyb::error_already_set();
    return module ? module : pyb::none();
}

pyb::object imported(const char* name) {
    pyb::object module = loaded(name);
    return module.is_none() ? pyb::module_::import(name) : module;
}

// kestro.events when a listener is registered there, else None. Every event of a worker without a
// queue object asks this, so it builds nothing: a module never imported has no listeners.
pyb::object listened_events() {
    pyb::object events = loaded("kestro.events");
    if (events.is_none() || !pyb::bool_(events.attr("_listeners"))) return pyb::none();
    return events;
}

// The outcome's event to its listeners, through `sink._emit_event` (the queue object, or kestro.events).
// A stop request raised by one is kept here, so the outcome's hooks still run.
void emit(const pyb::object& sink, const char* name, const pyb::dict& payload) {
    try {
        pyb::object type = imported("kestro.events").attr("EventType").attr(name);
        call_task(sink.attr("_emit_event"), pyb::make_tuple(type, payload));
    } catch (pyb::error_already_set& e) {
        if (!keep_stop_request(e)) throw;
    }
}

void dispatch(const ResultOutcome& outcome) {
    pyb::object queue_ref = imported("kestro.context").attr("_queue_ref");
    // Hooks are the queue object's middleware; without one the events alone go out, to kestro.events.
    const bool hooks = !queue_ref.is_none();
    pyb::object sink = hooks ? queue_ref : listened_events();
    if (sink.is_none()) return;

    if (const auto* s = std::get_if<ResultOutcome::Started>(&outcome.kind)) {
        pyb::dict payload;
        payload["job_id"] = s->job_id;
        payload["task_name"] = s->task_name;
        payload["queue"] = s->queue;
        payload["retry_count"] = s->retry_count;
        payload["metadata"] = s->metadata ? pyb::object(pyb::str(*s->metadata)) : pyb::none();
        emit(sink, "JOB_STARTED", payload);
    } else if (const auto* done = std::get_if<ResultOutcome::Completed>(&outcome.kind)) {
        // Listeners such as the workflow tracker learn of finished jobs from this event.
        pyb::dict payload;
        payload["job_id"] = done->job_id;
        payload["task_name"] = done->task_name;
        payload["duration_ms"] = duration_ms(done->wall_time_ns);
        emit(sink, "JOB_COMPLETED", payload);
    } else if (const auto* r = std::get_if<ResultOutcome::Retrying>(&outcome.kind)) {
        pyb::dict payload;
        payload["job_id"] = r->job_id;
        payload["task_name"] = r->task_name;
        payload["error"] = r->error;
        payload["retry_count"] = r->retry_count;
        payload["duration_ms"] = duration_ms(r->wall_time_ns);
        emit(sink, "JOB_RETRYING", payload);
        if (!hooks) return;
        if (r->timed_out)
            call_hook(queue_ref, r->task_name, "on_timeout",
                      pyb::make_tuple(job_context(r->job_id, r->task_name, r->queue)));
        call_hook(queue_ref, r->task_name, "on_retry",
                  pyb::make_tuple(job_context(r->job_id, r->task_name, r->queue), runtime_error(r->error),
                                  r->retry_count));
    } else if (const auto* d = std::get_if<ResultOutcome::Dead>(&outcome.kind)) {
        pyb::dict payload;
        payload["job_id"] = d->job_id;
        payload["task_name"] = d->task_name;
        payload["error"] = d->error;
        payload["duration_ms"] = duration_ms(d->wall_time_ns);
        emit(sink, "JOB_DEAD", payload);
        if (!hooks) return;
        if (d->timed_out)
            call_hook(queue_ref, d->task_name, "on_timeout",
                      pyb::make_tuple(job_context(d->job_id, d->task_name, d->queue)));
        call_hook(queue_ref, d->task_name, "on_dead_letter",
                  pyb::make_tuple(job_context(d->job_id, d->task_name, d->queue), runtime_error(d->error)));
    } else if (const auto* c = std::get_if<ResultOutcome::Cancelled>(&outcome.kind)) {
        pyb::dict payload;
        payload["job_id"] = c->job_id;
        payload["task_name"] = c->task_name;
        payload["duration_ms"] = duration_ms(c->wall_time_ns);
        emit(sink, "JOB_CANCELLED", payload);
        if (hooks)
            call_hook(queue_ref, c->task_name, "on_cancel", pyb::make_tuple(job_context(c->job_id, c->task_name, c->queue)));
    }
}

}  // namespace

void dispatch_result_events(const ResultOutcome& outcome) {
    try {
        dispatch(outcome);
    } catch (pyb::error_already_set& e) {
        if (keep_stop_request(e)) return;
        LOG_ERROR(log::kPyWorker, "[kestro] middleware dispatch error: {}", pyb::str(e.value()).cast<std::string>());
    }
}

}  // namespace kestro::py::worker_events
