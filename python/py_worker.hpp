#pragma once
// The worker runtime's Python side: the result sender handed to the package's async executor, and
// the classification of a task's exception into a job outcome.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/model/job.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/util/channel.hpp"
#include "python/class_setup.hpp"

namespace kestro::py {

namespace pyb = pybind11;

// Reports outcomes on the worker's result channel without ever waiting: Python code calls it with the
// interpreter lock held, and the result loop needs that lock to empty the channel.
struct PyResultSender {
    ChannelSender<JobResult> sender;
    BorrowFlag borrow;

    static pyb::object new_py_object(ChannelSender<JobResult> sender);
};

// A job's outcome from the exception its task raised: a durable sleep, a cancellation or a failure
// with its error text and retry decision. Takes the interpreter lock itself; never raises.
JobResult classify_task_exception(const pyb::object& type, const pyb::object& value, const pyb::object& traceback,
                                  const pyb::object& retry_filters, const Job& job, std::int64_t wall_time_ns);

// Nanoseconds as the results carry them: 0 or less means nothing was measured.
inline std::uint64_t result_wall_time(std::int64_t ns) { return ns > 0 ? static_cast<std::uint64_t>(ns) : 0; }

}  // namespace kestro::py
