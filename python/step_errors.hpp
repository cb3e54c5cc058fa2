#pragma once
// Core errors of durable steps as the exception classes of kestro.steps.errors.
#include <pybind11/pybind11.h>

#include "core/model/queue_error.hpp"

namespace kestro::py {

// The exception object for `error`: its class by variant, its display text, should_retry; a
// RuntimeError with the same text when the step module cannot be used.
pybind11::object step_error_to_python(const QueueError& error);

// Raises step_error_to_python(error) as the pending Python exception.
[[noreturn]] void raise_step_error(const QueueError& error);

}  // namespace kestro::py
