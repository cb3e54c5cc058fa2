#pragma once
// PyQueue.run_worker: start-up, the result loop on the calling thread, and the events it raises.
#include <pybind11/pybind11.h>

#include "core/scheduler/job_result.hpp"

namespace kestro::py {

namespace pyb = pybind11;

namespace worker_events {
// Events and middleware hooks of one handled result; raises nothing.
void dispatch_result_events(const ResultOutcome& outcome);
}  // namespace worker_events

}  // namespace kestro::py
