#pragma once
// PyQueue.run_worker: start-up, the result loop on the calling thread, and the events it raises (on the
// events thread of event_relay.hpp).
#include <pybind11/pybind11.h>

#include "core/scheduler/job_result.hpp"

namespace kestro::py {

namespace pyb = pybind11;

namespace worker_events {
// Events and middleware hooks of one handled result; raises nothing. Called with the interpreter lock
// held inside an open InterpreterSection (the events thread's).
void dispatch_result_events(const ResultOutcome& outcome);
}  // namespace worker_events

}  // namespace kestro::py
