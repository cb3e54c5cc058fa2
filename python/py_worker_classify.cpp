// What a task's exception means for its job. Every Python error met on the way is discarded and the
// next rule applies, so a broken package module can never lose the outcome.
#include <fmt/format.h>

#include "core/util/log.hpp"
#include "python/py_worker.hpp"

namespace kestro::py {
namespace {

// Turns the type, value and traceback of a task's exception into the JobResult that reports its
// job as slept, cancelled or failed. The tests run in that order and the first that holds returns,
// so error text and a retry decision are worked out for failures alone. Most Python calls go
// through attempt; where its callable itself returns an optional, the outer level is empty after a
// Python error and the inner one when the rule does not apply, and callers check both.
constexpr std::string_view kWorkerTarget = "_kestro::py_worker";

// Runs fn; a Python error becomes nothing.
template <class F>
auto attempt(F&& fn) -> std::optional<decltype(fn())> {
    try {
        return fn();
    } catch (pyb::error_already_set&) {
        return std::nullopt;
    } catch (pyb::cast_error&) {
        // Reached when a value has no C++ equivalent: a wake_at of 2**63 does not fit
        // std::int64_t, so the exception is not taken as a sleep and the later tests decide.
        return std::nullopt;
    }
}

// A missing part of the exception (no traceback, say) is passed on as None.
pyb::object or_none(const pyb::object& o) { return o ? o : pyb::none(); }

bool is_subclass(const pyb::object& type, pyb::handle cls) {
    // Answers -1 with a Python error set when the test itself fails, as it does for a type that is
    // None.
    int r = PyObject_IsSubclass(type.ptr(), cls.ptr());
    if (r < 0) throw pyb::error_already_set();
    return r == 1;
}

std::string qualified_name(const pyb::object& type) {
    auto name = attempt([&] { return type.attr("__qualname__").cast<std::string>(); });
    return name.value_or("<unknown>");
}

// Tries three forms in turn: the package's own encoding, the standard formatted traceback, then
// name and message, as in "KeyError: 'x'". The checks look at whether a string was produced, not
// at its length, so an empty one is accepted too.
std::string error_text(const pyb::object& type, const pyb::object& value, const pyb::object& traceback) {
    if (auto t = attempt([&]() -> std::optional<std::string> {
            pyb::object r = pyb::module_::import("kestro.task_errors").attr("encode_from_parts")(type, value, traceback);
            if (!pyb::isinstance<pyb::str>(r)) return std::nullopt;
            return r.cast<std::string>();
        }); t && *t)
        return **t;
    if (auto t = attempt([&]() -> std::optional<std::string> {
            pyb::object r = pyb::module_::import("traceback").attr("format_exception")(type, value, traceback);
            if (!pyb::isinstance<pyb::list>(r)) return std::nullopt;
            std::string out;
            for (pyb::handle item : r) {
                // One item that is not a str discards the text joined so far and leads to the last
                // form.
                if (!pyb::isinstance<pyb::str>(item)) return std::nullopt;
                out += item.cast<std::string>();
            }
            return out;
        }); t && *t)
        return **t;
    auto text = attempt([&] { return pyb::str(value).cast<std::string>(); });
    return fmt::format("{}: {}", qualified_name(type), text.value_or("<exception str() failed>"));
}

// The first element of `classes` that `type` is a subclass of; elements whose test raises are skipped.
bool matches_any(const pyb::object& type, const pyb::list& classes) {
    for (pyb::handle cls : classes) {
        auto hit = attempt([&] { return is_subclass(type, cls); });
        if (hit && *hit) return true;
    }
    return false;
}

// The exception's own verdict comes first, then the task's dont_retry_on, then its retry_on; with
// none of them to decide, the job may retry.
bool retry_decision(const pyb::object& type, const pyb::object& value, const pyb::object& filters,
                    const std::string& task_name) {
    auto own = attempt([&]() -> std::optional<bool> {
        if (!pyb::hasattr(value, "kestro_should_retry")) return std::nullopt;
        pyb::object v = value.attr("kestro_should_retry");
        // Only a real bool counts: a kestro_should_retry of 0 or None is ignored and the filters
        // decide.
        if (!PyBool_Check(v.ptr())) return std::nullopt;
        return v.ptr() == Py_True;
    });
    if (own && *own) return **own;
    if (!pyb::isinstance<pyb::dict>(filters)) return true;
    auto entry = attempt([&]() -> pyb::object {
        // The dict lends this reference; taking a count of its own keeps the entry alive while the
        // subclass tests below run Python code.
        PyObject* e = PyDict_GetItemString(filters.ptr(), task_name.c_str());
        return e ? pyb::reinterpret_borrow<pyb::object>(e) : pyb::none();
    });
    if (!entry || !pyb::isinstance<pyb::dict>(*entry)) return true;
    auto member = [&](const char* key) -> std::optional<pyb::list> {
        PyObject* v = PyDict_GetItemString(entry->ptr(), key);
        if (!v || !PyList_Check(v)) return std::nullopt;
        return pyb::reinterpret_borrow<pyb::list>(v);
    };
    if (auto dont = member("dont_retry_on"); dont && matches_any(type, *dont)) return false;
    // An empty retry_on restricts nothing, while a filled one is an exclusive list: with
    // ValueError alone in it, a KeyError is not retried.
    if (auto only = member("retry_on"); only && !only->empty()) return matches_any(type, *only);
    return true;
}

}  // namespace

JobResult classify_task_exception(const pyb::object& type_in, const pyb::object& value_in,
                                  const pyb::object& traceback_in, const pyb::object& retry_filters, const Job& job,
                                  std::int64_t wall_time_ns) {
    // Declared before the Python objects below so that it is destroyed after them: their
    // references must be dropped with the lock still held.
    pyb::gil_scoped_acquire gil;
    const pyb::object type = or_none(type_in), value = or_none(value_in), traceback = or_none(traceback_in);
    const auto wall = result_wall_time(wall_time_ns);

    auto wake_at = attempt([&]() -> std::optional<std::int64_t> {
        pyb::object signal = pyb::module_::import("kestro.steps.errors").attr("StepSleepSignal");
        if (!is_subclass(type, signal)) return std::nullopt;
        pyb::object w = value.attr("wake_at");
        if (!PyLong_Check(w.ptr())) return std::nullopt;
        return w.cast<std::int64_t>();
    });
    if (wake_at && *wake_at) {
        LOG_INFO(kWorkerTarget, "[kestro] Task {}[{}] sleeping until {}", job.task_name, job.id, **wake_at);
        return JobResult{JobResult::Slept{job.id, job.task_name, **wake_at, wall, job.retry_count}};
    }

    auto cancelled = attempt([&] {
        return is_subclass(type, pyb::module_::import("kestro.exceptions").attr("TaskCancelledError"));
    });
    if (cancelled && *cancelled) return JobResult{JobResult::Cancelled{job.id, job.task_name, wall, job.retry_count}};

    std::string error = error_text(type, value, traceback);
    bool retry = true;
    // A decision that ends in a Python error counts as a retry. The flag is not weighed against
    // retry_count or max_retries here; both travel beside it in the result.
    try {
        retry = retry_decision(type, value, or_none(retry_filters), job.task_name);
    } catch (pyb::error_already_set&) {
        retry = true;
    } catch (pyb::cast_error&) {
        retry = true;
    }
    // Logged before the result is built, because error is moved into it.
    LOG_ERROR(kWorkerTarget, "[kestro] Task {}[{}] failed: {}", job.task_name, job.id, error);
    return JobResult{JobResult::Failure{.job_id = job.id,
                                        .task_name = job.task_name,
                                        .error = std::move(error),
                                        .wall_time_ns = wall,
                                        .retry_count = job.retry_count,
                                        .max_retries = job.max_retries,
                                        .should_retry = retry,
                                        .timed_out = false}};
}

}  // namespace kestro::py
